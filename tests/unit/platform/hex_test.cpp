/*
 * Tests that hex encoding works in both cases, that decoding accepts either case and restores all
 * 256 byte values, and that bad input fails and clears the output.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace fm::platform {
namespace {

TEST(Hex, EncodesInBothCases) {
  // The length is passed explicitly so the leading NUL byte is kept.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(HexLower(bytes), "00017f80abff");
  EXPECT_EQ(HexUpper(bytes), "00017F80ABFF");
  EXPECT_EQ(HexLower(""), "");
}

TEST(Hex, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(FromHex(HexLower(all), back));
  EXPECT_EQ(back, all);
  ASSERT_TRUE(FromHex(HexUpper(all), back));
  EXPECT_EQ(back, all);
}

TEST(Hex, DecodesMixedCaseAndEmpty) {
  std::string out = "stale";
  ASSERT_TRUE(FromHex("aBcD0f", out));
  EXPECT_EQ(out, std::string("\xab\xcd\x0f", 3));
  ASSERT_TRUE(FromHex("", out));
  EXPECT_EQ(out, "");
}

TEST(Hex, RejectsMalformedInputAndClearsOutput) {
  // Odd lengths, non-hex characters, spaces, a prefix, a newline and a sign are all refused.
  for (std::string_view bad : {"abc", "0", "zz", "0g", "g0", "12 34", "0x12", "ab\n", "-1"}) {
    std::string out = "stale";
    EXPECT_FALSE(FromHex(bad, out)) << '"' << bad << '"';
    EXPECT_EQ(out, "") << '"' << bad << '"';
  }
  std::string out = "stale";
  // An embedded NUL is refused too.
  EXPECT_FALSE(FromHex(std::string_view("a\0", 2), out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace fm::platform
