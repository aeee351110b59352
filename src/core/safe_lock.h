#pragma once
// The recursive lock that guards the server's shared lists and files, and the scope
// guard that takes it. A thread that cannot get the lock for a very long time means a
// lock was never released (a dead-lock); the server then ends itself so that the
// supervisor starts a fresh process, rather than hanging with every worker stuck.

#include <chrono>
#include <mutex>

namespace fm {

// A lock the same thread may enter again; it is free once every Enter has its Leave.
class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  // Sleeps until the lock is free (and then takes it) or `wait` has passed.
  bool TryEnterFor(std::chrono::milliseconds wait) { return mutex_.try_lock_for(wait); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_timed_mutex mutex_;
};

// How long CSafeCSLocker tries before it reports a delay and before it gives up.
// Production uses the defaults; tests shorten them.
struct LockTimings {
  // Attempts that only yield before the waits begin. None by default: a holder of these
  // locks may be syncing a file, and yielding threads would only burn the cores it needs.
  int spin_attempts = 0;
  // The wait of each later attempt. A waiter sleeps on the lock and wakes as soon as it is
  // released, so the step only sets how often the clock is looked at: a short one would
  // wake every waiter of a busy lock again and again for nothing.
  std::chrono::milliseconds step{1000};
  int delay_report_attempt = 10;                          // about 10 s with the defaults
  std::chrono::milliseconds dead_lock_after{std::chrono::seconds(300)};
  int max_attempts = 6000;
};

// Replaces the timings every CSafeCSLocker uses from now on. For tests only; call it
// while no locker is waiting.
void SetLockTimingsForTests(const LockTimings& timings);
LockTimings CurrentLockTimings();

// Holds a CCriticalSection for the life of the object. Waits as long as it must and
// never returns without the lock: after about 10 s it writes the error event
// "delay-lock <name>" once, and after 300 s it writes "dead-lock <name>, clear now" and
// ends the process with ExitReason::kDeadLock. Events are written only when `report`
// is true (the caller runs inside a server); `name` names the guarded operation in the
// events and may be null.
class CSafeCSLocker {
 public:
  CSafeCSLocker(CCriticalSection& section, bool report, const char* name);
  ~CSafeCSLocker() { section_.Leave(); }
  CSafeCSLocker(const CSafeCSLocker&) = delete;
  CSafeCSLocker& operator=(const CSafeCSLocker&) = delete;

 private:
  CCriticalSection& section_;
};

}  // namespace fm
