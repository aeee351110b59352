#pragma once
// What the process uses of the machine, for the watchdog's limits.

#include <cstdint>

namespace fm::platform {

// Resident set size in bytes (from /proc/self/statm); 0 when it cannot be read.
uint64_t ResidentBytes();

// Number of open file descriptors (entries of /proc/self/fd); 0 when it cannot be read.
int64_t OpenDescriptorCount();

// Raises the soft limit of open descriptors to the hard limit, so that the watchdog's
// descriptor limits, not EMFILE, decide when there are too many. Returns the new soft limit.
uint64_t RaiseDescriptorLimit();

}  // namespace fm::platform
