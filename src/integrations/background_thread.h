#pragma once
// The database workers (event hooks, archive) only catch up with what mail has already
// done, so they run under the idle scheduling class: they get the processor only when
// reception and delivery leave it unused, and catch up after a burst. Under a load that
// never lets them run, their queues reach their bounds and the excess is counted and
// written to the error log, never waited for by mail.
// Their critical sections with the mail threads are kept to a few moves, because a mail
// thread waiting on a lock held by an idle-class thread waits until a processor is free.

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace fm {

// Puts the calling thread (Linux schedules each thread on its own) into the idle class.
inline void LowerThreadPriority() {
  const sched_param param{};
  sched_setscheduler(0, SCHED_IDLE, &param);
}

// Mail first: while work keeps arriving (`arrivals` moves within `quiet`) the worker waits,
// at most `longest`, so a burst of mail is not slowed by a database doing its share of the
// work at the same time (a database server's own processes are not in the idle class, and
// its commits wait for the disk mail syncs to). Returns early once `enough()` holds.
// `lock` holds the mutex of `changed` and `arrivals` on entry and on return.
template <class Enough>
void WaitForQuietMail(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const std::size_t& arrivals,
                      std::chrono::milliseconds quiet, std::chrono::milliseconds longest, Enough enough) {
  const auto until = std::chrono::steady_clock::now() + longest;
  while (!enough()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    const std::size_t seen = arrivals;
    const auto wait = std::min<std::chrono::steady_clock::duration>(quiet, until - now);
    if (!changed.wait_for(lock, wait, [&] { return enough() || arrivals != seen; })) return;
  }
}

}  // namespace fm
