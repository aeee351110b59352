/*
 * Parses IMAP sequence sets with ImapSequenceSet::Parse and checks Contains, whose second argument
 * is the number "*" stands for.
 */
#include "imap4/imap_sequence_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// Which of the numbers 1..8 the set holds, as a string of "1" and "0".
std::string Members(const ImapSequenceSet& set, std::uint32_t largest) {
  // Only 1 to 8 are probed, so larger members never show.
  std::string members;
  for (std::uint32_t number = 1; number <= 8; ++number) members += set.Contains(number, largest) ? '1' : '0';
  return members;
}

TEST(ImapSequenceSetTest, Members) {
  const struct {
    const char* text;
    std::uint32_t largest;
    const char* members;
  } cases[] = {
      {"1", 8, "10000000"},       {"2:4", 8, "01110000"},     {"4:2", 8, "01110000"},
      {"*", 8, "00000001"},       {"*", 5, "00001000"},       {"5:*", 8, "00001111"},
      {"*:6", 8, "00000111"},     {"5:*", 3, "00111000"},     {"*:*", 3, "00100000"},
      {"1,3,5:7", 8, "10101110"}, {"7,7,2:2", 8, "01000010"}, {"1:4294967295", 8, "11111111"},
      {"*", 0, "00000000"},       {"1:*", 0, "10000000"},
  };
  for (const auto& row : cases) {
    const std::optional<ImapSequenceSet> set = ImapSequenceSet::Parse(row.text);
    ASSERT_TRUE(set) << row.text;
    EXPECT_EQ(Members(*set, row.largest), row.members) << row.text << " with largest " << row.largest;
  }
}

TEST(ImapSequenceSetTest, ExtremeNumbers) {
  // 4294967295 is the largest 32-bit number; 0 is not contained even with that as largest.
  const std::optional<ImapSequenceSet> set = ImapSequenceSet::Parse("4294967295,10:*");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->Contains(4294967295u, 1));
  EXPECT_TRUE(set->Contains(4294967294u, 4294967294u));
  EXPECT_FALSE(set->Contains(0, 4294967295u));
}

TEST(ImapSequenceSetTest, RefusesMalformedSets) {
  // Zero, leading zeros, blanks, signs, empty parts and numbers past 32 bits are all refused.
  for (const char* text :
       {"",   "0",  "1:0",   "0:*", "01", "1:", ":1", ",1", "1,",         "1,,2",
        "a",  "1a", "1:2:3", "**",  "1 ", " 1", "-1", "+1", "4294967296", "1:99999999999999999999",
        "1;2"}) {
    EXPECT_FALSE(ImapSequenceSet::Parse(text)) << text;
  }
}

TEST(ImapSequenceSetTest, RangeCountIsBounded) {
  std::string text = "1";
  // "1" plus kMaxRanges - 1 copies of ",1" makes kMaxRanges ranges, which are accepted even though
  // they repeat; one more range is refused.
  for (std::size_t count = 1; count < ImapSequenceSet::kMaxRanges; ++count) text += ",1";
  EXPECT_TRUE(ImapSequenceSet::Parse(text));
  EXPECT_FALSE(ImapSequenceSet::Parse(text + ",2"));
}

}  // namespace
}  // namespace fm
