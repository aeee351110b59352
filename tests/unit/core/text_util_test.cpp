/*
 * Tests FindIgnoreCase(haystack, needle, from) on fixed cases and against SlowFind, a brute-force
 * reference built on EqualsIgnoreCase, over twenty thousand generated inputs.
 */
#include "core/text_util.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

// Tries every start from `from` on. An empty needle matches at `from` whenever `from` is at most
// the size: for "x", from 1 gives 1 and from 2 gives npos.
std::size_t SlowFind(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i)
    if (EqualsIgnoreCase(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

TEST(FindIgnoreCase, Cases) {
  struct Case {
    std::string haystack, needle;
    std::size_t from, at;
  };
  constexpr std::size_t kNone = std::string_view::npos;
  // "aAaAb"/"AAB" fails at offset 0 on its third character and must match at 2. The NUL case
  // checks that lengths, not terminators, bound the strings.
  const Case cases[] = {
      {"Big CASINO night", "casino", 0, 4},
      {"Big CASINO night", "Casino", 5, kNone},
      {"aAaAb", "AAB", 0, 2},
      {"x", "", 0, 0},
      {"x", "", 1, 1},
      {"x", "", 2, kNone},
      {"", "a", 0, kNone},
      {"ab", "abc", 0, kNone},
      {"1-2-3", "-3", 0, 3},
      {"caf\xc3\xa9 CAF\xc3\xa9", "caf\xc3\xa9", 1, 6},  // only ASCII letters fold
      {"caf\xc3\xa9", "CAF\xc3\x89", 0, kNone},
      {std::string("a\0b", 3), std::string("\0B", 2), 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindIgnoreCase(c.haystack, c.needle, c.from), c.at) << c.haystack << "/" << c.needle;
}

TEST(FindIgnoreCase, AgreesWithAPlainScan) {
  const std::string alphabet = "aAbB-";
  std::uint32_t state = 1;
  // A fixed-seed linear congruential generator using its high bits, so the same inputs come up on
  // every run.
  auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 20000; ++round) {
    std::string haystack, needle;
    for (std::uint32_t n = next() % 12; n > 0; --n) haystack += alphabet[next() % alphabet.size()];
    for (std::uint32_t n = next() % 4; n > 0; --n) needle += alphabet[next() % alphabet.size()];
    // `from` runs up to one past the end, covering the npos case.
    const std::size_t from = next() % (haystack.size() + 2);
    ASSERT_EQ(FindIgnoreCase(haystack, needle, from), SlowFind(haystack, needle, from))
        << haystack << "/" << needle << "/" << from;
  }
}

}  // namespace
}  // namespace fm
