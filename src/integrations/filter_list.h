#pragma once
// The lines of "conf/filters.txt": which filter agents to load and how. A line is
//   name <library path> anything        a native agent
//   name <library path> 1;mask;text     a hosted agent (run by the host library with
//                                       the parameter text, for the events of the mask)
// Empty lines and lines starting with ";" are skipped. Parsing is separate from loading
// so that every rule can be checked without a library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

// Names, paths and parameter texts longer than this are refused, not cut: a cut path
// would name another library.
inline constexpr std::size_t kMaxFilterText = 260;

struct FilterLine {
  int number = 0;  // 1-based line number in the file, for the journal
  std::string name;
  std::string library;
  bool hosted = false;
  std::uint32_t hosted_mask = 0;  // the line's mask bits (hosted agents)
  std::string parameter;          // hosted agents
  // Why the line loads nothing; empty for a usable line.
  std::string error;
};

// The lines of `text` that name an agent (usable or not), in file order; comments and
// empty lines are left out.
std::vector<FilterLine> ParseFilterList(std::string_view text);

// The events (8, 16, ...) a hosted line's mask bits give: 0x2 -> 8, 0x4 -> 1, 0x8 -> 2,
// 0x10 -> 4, 0x20 -> 16.
std::uint32_t HostedEventMask(std::uint32_t hosted_mask);

}  // namespace fm
