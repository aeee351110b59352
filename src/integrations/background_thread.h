#pragma once
// The database workers (event hooks, archive) only catch up with what mail has already
// done; they run at a lower scheduling priority, so that on a busy machine reception and
// delivery get the processor first and the workers take what is left.

#include <sys/resource.h>
#include <unistd.h>

namespace fm {

inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread's priority (Linux keeps a nice value per thread).
inline void LowerThreadPriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice); }

}  // namespace fm
