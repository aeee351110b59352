#pragma once
// The message sets of IMAP4rev1 commands (RFC 3501 "sequence-set"): "1", "2:4", "*",
// "5:*", "1,3,5:7". The same text stands for message sequence numbers or UIDs; which one
// is up to the command, and "*" is the largest of them in the folder at the time of use.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fm {

class ImapSequenceSet {
 public:
  // Bounds the work one command line can ask of Contains.
  static constexpr std::size_t kMaxRanges = 10000;

  // Nullopt for anything outside the grammar (empty items, "0", leading zeros, numbers
  // above 4294967295) and for more than kMaxRanges ranges.
  static std::optional<ImapSequenceSet> Parse(std::string_view text);

  // Whether `number` (1 and up) is in the set, "*" standing for `largest`. A range is
  // everything between its two ends in either order, so with `largest` 3 "5:*" means
  // 3:5, as RFC 3501 wants for UID ranges past the end of the folder.
  bool Contains(std::uint32_t number, std::uint32_t largest) const;

 private:
  // 0 is never a valid number, so it stands for "*".
  struct Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace fm
