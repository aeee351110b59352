#include "platform/cpu_times.h"

#include <fcntl.h>

#include <charconv>
#include <string>

#include "platform/file_util.h"
#include "platform/unique_fd.h"

namespace fm::platform {

namespace {

// user nice system idle iowait irq softirq steal: guest and guest_nice, which follow, are
// already counted in user and nice.
constexpr int kCountedFields = 8;
constexpr int kIdleField = 3;

}  // namespace

std::optional<CpuTimes> ParseCpuTimes(std::string_view proc_stat) {
  std::string_view line = proc_stat.substr(0, proc_stat.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  CpuTimes times;
  int field = 0;
  for (; field < kCountedFields; ++field) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data()) break;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    times.total += value;
    if (field == kIdleField) times.idle = value;
  }
  // Kernels before 2.6.11 wrote fewer fields; idle must be among them.
  if (field <= kIdleField) return std::nullopt;
  return times;
}

std::optional<CpuTimes> ReadCpuTimes() {
  // The first line is all that is used: the rest (a line per processor, the interrupt
  // counts) can run to many kilobytes.
  constexpr std::size_t kFirstLineRoom = 512;
  UniqueFd fd(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
  std::string head;
  if (!fd || !ReadAt(fd.get(), 0, kFirstLineRoom, head) || head.empty()) return std::nullopt;
  return ParseCpuTimes(head);
}

double IdleShare(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 1.0;
  const uint64_t idle = after.idle >= before.idle ? after.idle - before.idle : 0;
  return static_cast<double>(idle) / static_cast<double>(after.total - before.total);
}

}  // namespace fm::platform
