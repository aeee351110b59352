#pragma once
// The database workers (event hooks, archive) only catch up with what mail has already
// done, so they run under the idle scheduling class: they get the processor only when
// reception and delivery leave it unused, and catch up after a burst. Under a load that
// never lets them run, their queues reach their bounds and the excess is counted and
// written to the error log, never waited for by mail.
// Their critical sections with the mail threads are kept to a few moves, because a mail
// thread waiting on a lock held by an idle-class thread waits until a processor is free.

#include <sched.h>

namespace fm {

// Puts the calling thread (Linux schedules each thread on its own) into the idle class.
inline void LowerThreadPriority() {
  const sched_param param{};
  sched_setscheduler(0, SCHED_IDLE, &param);
}

}  // namespace fm
