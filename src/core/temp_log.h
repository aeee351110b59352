#pragma once
// log/temp.log: the journals' lines carried across a restart, one per line as
// "<journal index>|<stored line>". Reading is lenient: a line without "|", with an index
// outside 0..17 or of kMaxTempLogLine bytes or more is skipped; the file comes from disk
// and may be cut short or damaged by the sudden end it exists for.

#include <cstddef>
#include <string_view>

#include "core/journal_kinds.h"
#include "core/text_util.h"

namespace fm {

// temp.log lines of this length or more (with their LF) are skipped.
inline constexpr std::size_t kMaxTempLogLine = 523;

// Calls visit(index, line) for each usable line in file order; `line` is the text after
// the "|" with its line break.
template <typename Visit>
void ParseTempLog(std::string_view file, Visit visit) {
  while (!file.empty()) {
    std::size_t eol = file.find('\n');
    std::size_t length = eol == std::string_view::npos ? file.size() : eol + 1;
    std::string_view line = file.substr(0, length);
    file.remove_prefix(length);
    if (line.size() >= kMaxTempLogLine) continue;
    std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    // The index is read like C's atoi over at most ten characters: no digits reads as 0.
    int index = LeadingInt(line.substr(0, bar < 10 ? bar : 10));
    if (index < 0 || index >= kJournalCount) continue;
    visit(index, line.substr(bar + 1));
  }
}

}  // namespace fm
