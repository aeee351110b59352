/*
 * Parses IMAP sequence-set text into ranges and tests numbers against them. Parse reads
 * comma-separated items, each a number or "*", optionally followed by ":" and a second end, and
 * stores "*" as 0. Contains puts the caller's largest number in place of 0 at test time, so one
 * parsed set serves whatever the folder holds when it is used.
 */
#include "imap4/imap_sequence_set.h"

#include <algorithm>

namespace fm {
namespace {

constexpr std::uint32_t kStar = 0;

// Reads a seq-number ("*" or a number from 1 to 4294967295 without leading zeros) at
// `at`, advancing `at` past it.
std::optional<std::uint32_t> ReadNumber(std::string_view text, std::size_t& at) {
  if (at < text.size() && text[at] == '*') {
    ++at;
    return kStar;
  }
  if (at >= text.size() || text[at] < '1' || text[at] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    // Checked after every digit, so "4294967296" fails on its last digit and the 64-bit value
    // never wraps.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<ImapSequenceSet> ImapSequenceSet::Parse(std::string_view text) {
  ImapSequenceSet set;
  std::size_t at = 0;
  while (true) {
    // Checked before each item is read, so a text with exactly kMaxRanges items parses and one
    // with more fails.
    if (set.ranges_.size() == kMaxRanges) return std::nullopt;
    const std::optional<std::uint32_t> first = ReadNumber(text, at);
    if (!first) return std::nullopt;
    std::optional<std::uint32_t> last = first;
    if (at < text.size() && text[at] == ':') {
      ++at;
      last = ReadNumber(text, at);
      if (!last) return std::nullopt;
    }
    set.ranges_.push_back({*first, *last});
    // A trailing comma fails too: the loop goes round again and ReadNumber finds nothing at the
    // end.
    if (at == text.size()) return set;
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

bool ImapSequenceSet::Contains(std::uint32_t number, std::uint32_t largest) const {
  if (number == 0) return false;
  for (const Range& range : ranges_) {
    const std::uint32_t first = range.first == kStar ? largest : range.first;
    const std::uint32_t last = range.last == kStar ? largest : range.last;
    // Example: with largest 7, "*:3" becomes 7:3, and min and max make it 3 to 7, so Contains(5,
    // 7) is true.
    if (number >= std::min(first, last) && number <= std::max(first, last)) return true;
  }
  return false;
}

}  // namespace fm
