#include "integrations/busy_machine_gate.h"

#include <algorithm>

namespace fm {

namespace {

constexpr std::chrono::milliseconds kStaleAfter{1000};
// Below this a reading covers too few clock ticks (100 a second) to tell anything.
constexpr std::chrono::milliseconds kShortest{100};

}  // namespace

CBusyMachineGate::CBusyMachineGate(Options options, Sampler sample)
    : options_(options), sample_(std::move(sample)) {}

bool CBusyMachineGate::Busy() {
  const Clock::time_point now = Clock::now();
  if (last_ && now - last_at_ < kShortest) return busy_;
  const std::optional<platform::CpuTimes> times = sample_();
  if (!times) return busy_ = false;  // nothing to judge by: never hold mail's side effects back
  const bool stale = !last_ || now - last_at_ > kStaleAfter;
  busy_ = stale || platform::IdleShare(*last_, *times) < options_.idle_share;
  last_ = times;
  last_at_ = now;
  return busy_;
}

void CBusyMachineGate::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                            const std::function<bool()>& go_now) {
  const Clock::time_point deadline = Clock::now() + options_.max_wait;
  while (!go_now()) {
    lock.unlock();
    const bool busy = Busy();
    lock.lock();
    const Clock::time_point now = Clock::now();
    if (!busy || now >= deadline) return;
    changed.wait_for(lock, std::min<Clock::duration>(options_.recheck, deadline - now), go_now);
  }
}

}  // namespace fm
