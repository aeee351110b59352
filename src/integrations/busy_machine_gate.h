#pragma once
// Holds a database worker back while the machine has no processor time to spare.
// The worker itself runs in the idle class (background_thread.h), but what it sends is
// carried out by the database's own processes at their normal priority, often on the same
// machine: during a burst of mail the statements would take from reception what the
// worker's class leaves it. So before a batch the worker waits while the processors were
// idle less than `idle_share` of the time, checking every `recheck`, for at most `max_wait`
// per batch; a backlog near its bound or a stop lets it go at once. Catching up after the
// burst costs the database the same work, at a time nobody waits for it.
//
// Not thread-safe: one gate per worker thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/cpu_times.h"

namespace fm {

struct BusyMachineGateOptions {
  double idle_share = 0.2;
  std::chrono::milliseconds recheck{250};
  std::chrono::milliseconds max_wait{10000};
};

class CBusyMachineGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Options = BusyMachineGateOptions;
  using Sampler = std::function<std::optional<platform::CpuTimes>()>;

  explicit CBusyMachineGate(Options options = {}, Sampler sample = platform::ReadCpuTimes);

  // Called with `lock` held (the worker's queue lock, also used by `changed`); releases it
  // while it reads the machine's times and while it waits. Returns when the machine has
  // time to spare, `go_now` (evaluated under the lock) is true, or `max_wait` passed.
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const std::function<bool()>& go_now);

 private:
  // Whether the processors were busy since the last reading. A reading older than a
  // second says nothing about now: it is replaced, and the machine counts as busy until
  // the next one tells.
  bool Busy();

  Options options_;
  Sampler sample_;
  std::optional<platform::CpuTimes> last_;
  Clock::time_point last_at_{};
  bool busy_ = false;
};

}  // namespace fm
