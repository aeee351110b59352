#pragma once
// How the machine's processors spent their time since boot, all processors together (the
// "cpu" line of /proc/stat), for telling whether the machine has time to spare.

#include <cstdint>
#include <optional>
#include <string_view>

namespace fm::platform {

struct CpuTimes {
  uint64_t idle = 0;   // idle, I/O wait not included
  uint64_t total = 0;  // every state the line counts, guests inside user time already
};

// The first line of `proc_stat` ("cpu  user nice system idle iowait irq softirq steal ...").
std::optional<CpuTimes> ParseCpuTimes(std::string_view proc_stat);

// Reads /proc/stat; nothing when it cannot be read.
std::optional<CpuTimes> ReadCpuTimes();

// The share of the time between `before` and `after` the processors were idle; 1 when no
// time passed.
double IdleShare(const CpuTimes& before, const CpuTimes& after);

}  // namespace fm::platform
