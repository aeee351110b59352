#include "core/safe_lock.h"

#include <string>
#include <thread>

#include "core/exit_codes.h"
#include "platform/event_log.h"

namespace fm {

namespace {

std::mutex& TimingsMutex() {
  static std::mutex mutex;
  return mutex;
}

LockTimings& Timings() {
  static LockTimings timings;
  return timings;
}

}  // namespace

void SetLockTimingsForTests(const LockTimings& timings) {
  std::lock_guard lock(TimingsMutex());
  Timings() = timings;
}

LockTimings CurrentLockTimings() {
  std::lock_guard lock(TimingsMutex());
  return Timings();
}

CSafeCSLocker::CSafeCSLocker(CCriticalSection& section, bool report, const char* name) : section_(section) {
  const auto start = std::chrono::steady_clock::now();
  if (section_.TryEnter()) return;

  // Waiting threads sleep on the lock itself, which wakes them as soon as it is released;
  // the step only bounds how often the clock and the counters are looked at. Yielding
  // first (when the timings ask for it) only pays off for holders that never wait.
  const LockTimings timings = CurrentLockTimings();
  if (name == nullptr) name = "";
  for (int attempt = 1;; ++attempt) {
    if (attempt <= timings.spin_attempts) {
      std::this_thread::yield();
      if (section_.TryEnter()) return;
      continue;
    }
    if (section_.TryEnterFor(timings.step)) return;
    if (attempt == timings.delay_report_attempt && report)
      platform::ReportEventF(platform::EventType::kError, "delay-lock %s", name);
    if (std::chrono::steady_clock::now() - start > timings.dead_lock_after) break;
    if (attempt > timings.max_attempts) break;
  }

  // EndProcess writes its message as an event itself, so the dead-lock event is handed
  // to it rather than written here; without `report` only its closing line is written.
  std::string message;
  if (report) message = std::string("dead-lock ") + name + ", clear now";
  EndProcess(ExitReason::kDeadLock, message);
}

}  // namespace fm
