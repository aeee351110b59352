#pragma once
// A flag one thread sleeps on until another sets it: a bare futex word, so a hand-off to
// one chosen thread costs one wake-up call and one wait, with no mutex for the sleeper to
// take back when it wakes.
//
// Thread-safety: one sleeper; any thread may set it.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace fm::platform {

// A flag one thread sleeps on until another sets it. Set may be split in two: Mark under
// the lock that orders the flag with the rest of the hand-off, Wake after releasing it.
class WakeFlag {
 public:
  void Wait() {
    while (state_.load(std::memory_order_acquire) == 0)
      ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  // False when `deadline` came first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    while (state_.load(std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(seconds.count()),
                          static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
    }
    return true;
  }
  void Set() {
    Mark();
    Wake();
  }
  void Mark() { state_.store(1, std::memory_order_release); }
  // The sleeper may return, and the flag end, as soon as the mark is seen; the wake-up after
  // it then only meets an address, which the kernel does not read for a wake, and at worst
  // wakes whatever sleeps there now for one more look at its own state.
  void Wake() { ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  // For a flag that is used again; only while no Mark can be on its way.
  void Reset() { state_.store(0, std::memory_order_relaxed); }
  bool IsSet() const { return state_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace fm::platform
