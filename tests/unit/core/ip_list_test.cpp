/*
 * Tests MatchIPList(ip, list, cidr), which returns 1 when the address matches some entry of a
 * separated list and 0 otherwise. Every named case goes through one parameterized test. Three
 * tables cover wildcard entries, list splitting with comments, and CIDR entries. A random-input
 * test checks that any bytes give only 0 or 1.
 */
#include "core/ip_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fm {
namespace {

using namespace std::literals;

// name becomes the test's suffix; expected is 1 for a match and 0 otherwise.
struct IpCase {
  const char* name;
  // string_view fields let the sv cases carry embedded NUL bytes that a plain C string would end
  // at.
  std::string_view ip;
  std::string_view list;
  bool cidr;
  int expected;
};

class IpListTest : public testing::TestWithParam<IpCase> {};

TEST_P(IpListTest, Matches) {
  const auto& c = GetParam();
  // On failure the message prints all three inputs, since the case name alone does not show the
  // bytes.
  EXPECT_EQ(MatchIPList(c.ip, c.list, c.cidr), c.expected)
      << "ip \"" << c.ip << "\" list \"" << c.list << "\" cidr " << c.cidr;
}

// Without CIDR parsing, each entry is compared with the whole address as a glob. In it, * matches
// any run of characters, dots included, and ? matches exactly one. Letters compare without regard
// to case, so IPv6 text works the same way, and a prefix such as "fe80::/10" is only ever literal
// text. An entry that is a prefix of the address, like "10.0.0", does not match.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, IpListTest,
    testing::Values(IpCase{"EmptyList", "1.2.3.4", "", false, 0},
                    IpCase{"EmptyListCidr", "1.2.3.4", "", true, 0},
                    IpCase{"EmptyListEmptyIp", "", "", true, 0},
                    IpCase{"OnlySeparators", "1.2.3.4", " ,\n\t;\r ", true, 0},
                    IpCase{"Loopback", "127.0.0.1", "127.0.0.1", false, 1},
                    IpCase{"LoopbackOther", "127.0.0.2", "127.0.0.1", false, 0},
                    IpCase{"StarSuffix", "192.168.4.5", "192.168.*", false, 1},
                    IpCase{"StarSuffixOther", "192.169.4.5", "192.168.*", false, 0},
                    IpCase{"StarIsNotDotBound", "192.1689.4.5", "192.168*", false, 1},
                    IpCase{"Question", "10.0.0.7", "10.0.0.?", false, 1},
                    IpCase{"QuestionOneChar", "10.0.0.17", "10.0.0.?", false, 0},
                    IpCase{"StarMatchesAll", "anything", "*", true, 1},
                    IpCase{"WholeIpOnly", "10.0.0.1", "10.0.0", false, 0},
                    IpCase{"ZeroAddressIsOrdinary", "0.0.0.0", "0.0.0.0", true, 1},
                    IpCase{"Ipv6Loopback", "::1", "::1", true, 1},
                    IpCase{"Ipv6LoopbackOther", "::2", "::1", true, 0},
                    IpCase{"Ipv6Wildcard", "fe80::1", "fe80::*", false, 1},
                    IpCase{"Ipv6WildcardIgnoresCase", "FE80::ABCD", "fe80::*", true, 1},
                    IpCase{"Ipv6PrefixIsLiteral", "fe80::1", "fe80::/10", true, 0},
                    IpCase{"Ipv6PrefixLiteralText", "fe80::/10", "fe80::/10", true, 1},
                    IpCase{"Ipv6PrefixNoCidr", "fe80::1", "fe80::/10", false, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lists, IpListTest,
    testing::Values(IpCase{"Comma", "2.2.2.2", "1.1.1.1,2.2.2.2", false, 1},
                    IpCase{"Lf", "2.2.2.2", "1.1.1.1\n2.2.2.2", false, 1},
                    IpCase{"CrLf", "2.2.2.2", "1.1.1.1\r\n2.2.2.2", false, 1},
                    IpCase{"CrLfFirst", "1.1.1.1", "1.1.1.1\r\n2.2.2.2", false, 1},
                    IpCase{"Tab", "2.2.2.2", "1.1.1.1\t2.2.2.2", false, 1},
                    IpCase{"Spaces", "2.2.2.2", "  1.1.1.1  ,  2.2.2.2  ", false, 1},
                    IpCase{"SemicolonTrimmed", "1.1.1.1", "1.1.1.1;", false, 1},
                    IpCase{"SemicolonNotSeparator", "2.2.2.2", "1.1.1.1;2.2.2.2", false, 0},
                    IpCase{"SemicolonInsideKept", "1.1.1.1;2.2.2.2", "1.1.1.1;2.2.2.2", false, 1},
                    IpCase{"BareCrNotSeparator", "2.2.2.2", "1.1.1.1\r2.2.2.2", false, 0},
                    IpCase{"CommentIgnored", "1.2.3.4", "// comment", true, 0},
                    IpCase{"CommentedOutIp", "1.2.3.4", "//1.2.3.4", true, 0},
                    IpCase{"IndentedComment", "1.2.3.4", "   //1.2.3.4", true, 0},
                    IpCase{"CommentThenEntry", "1.2.3.4", "//x,1.2.3.4", true, 1},
                    IpCase{"CommentLineThenEntry", "1.2.3.4", "// trusted hosts\n1.2.3.*\n", true, 1},
                    IpCase{"LaterEntryMatches", "10.1.1.1", "192.168.0.0/16, 10.0.0.0/8", true, 1},
                    IpCase{"NoEntryMatches", "11.1.1.1", "192.168.0.0/16, 10.0.0.0/8, 127.*", true, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Cidr, IpListTest,
    testing::Values(IpCase{"Slash8", "10.1.2.3", "10.0.0.0/8", true, 1},
                    IpCase{"Slash8Outside", "11.1.2.3", "10.0.0.0/8", true, 0},
                    IpCase{"Slash8WithoutCidr", "10.1.2.3", "10.0.0.0/8", false, 0},
                    IpCase{"Slash8LiteralWithoutCidr", "10.0.0.0/8", "10.0.0.0/8", false, 1},
                    IpCase{"Slash16", "192.168.200.1", "192.168.0.0/16", true, 1},
                    IpCase{"Slash16Outside", "192.169.0.1", "192.168.0.0/16", true, 0},
                    IpCase{"Slash24", "10.0.0.255", "10.0.0.0/24", true, 1},
                    IpCase{"Slash24Outside", "10.0.1.0", "10.0.0.0/24", true, 0},
                    IpCase{"Slash31", "10.0.0.1", "10.0.0.0/31", true, 1},
                    IpCase{"Slash31Outside", "10.0.0.2", "10.0.0.0/31", true, 0},
                    IpCase{"Slash32Same", "10.0.0.1", "10.0.0.1/32", true, 1},
                    IpCase{"Slash32Other", "10.0.0.2", "10.0.0.1/32", true, 0},
                    IpCase{"Slash1", "200.1.1.1", "128.0.0.0/1", true, 1},
                    IpCase{"Slash1Outside", "127.1.1.1", "128.0.0.0/1", true, 0},
                    IpCase{"HostBitsInNetwork", "10.9.9.9", "10.1.2.3/8", true, 1},
                    IpCase{"Slash0OnlyItself", "10.0.0.0", "10.0.0.0/0", true, 1},
                    IpCase{"Slash0NotOthers", "10.0.0.1", "10.0.0.0/0", true, 0},
                    IpCase{"Slash0AllZero", "1.2.3.4", "0.0.0.0/0", true, 0},
                    IpCase{"Slash33IsSlash32", "10.0.0.1", "10.0.0.0/33", true, 0},
                    IpCase{"Slash33Same", "10.0.0.0", "10.0.0.0/33", true, 1},
                    IpCase{"HugeMaskIsSlash32", "10.0.0.1", "10.0.0.0/99999999999", true, 0},
                    IpCase{"NegativeMask", "10.1.1.1", "10.0.0.0/-8", true, 0},
                    IpCase{"NegativeMaskSame", "10.0.0.0", "10.0.0.0/-8", true, 1},
                    IpCase{"LetterMaskNeverMatches", "10.0.0.1", "10.0.0.0/abc", true, 0},
                    IpCase{"LetterMaskSameAddress", "10.0.0.0", "10.0.0.0/abc", true, 1},
                    IpCase{"EmptyMask", "10.0.0.1", "10.0.0.0/", true, 0},
                    IpCase{"MaskWithTrailingJunk", "10.1.1.1", "10.0.0.0/8x", true, 1},
                    IpCase{"LeadingZerosAreDecimal", "10.1.1.1", "010.0.0.0/8", true, 1},
                    IpCase{"LeadingZerosInIp", "010.001.001.001", "10.0.0.0/8", true, 1},
                    IpCase{"ThreePartNetwork", "10.0.0.1", "10.0.0/8", true, 0},
                    IpCase{"ThreePartNetworkLiteral", "10.0.0/8", "10.0.0/8", true, 1},
                    IpCase{"NetworkOutOfRange", "300.1.1.1", "300.1.1.1/8", true, 0},
                    IpCase{"NetworkOutOfRangeOther", "44.1.1.1", "300.1.1.1/8", true, 0},
                    IpCase{"FivePartNetwork", "1.2.3.4", "1.2.3.4.5/8", true, 0},
                    IpCase{"WildcardNetworkFallsBack", "10.1.2.3", "10.*/8", true, 0},
                    IpCase{"WildcardNetworkLiteral", "10.x/8", "10.*/8", true, 1},
                    IpCase{"ThreePartIp", "10.1.2", "10.0.0.0/8", true, 0},
                    IpCase{"FivePartIp", "10.1.2.3.4", "10.0.0.0/8", true, 0},
                    IpCase{"IpOutOfRange", "10.1.2.256", "10.0.0.0/8", true, 0},
                    IpCase{"IpWithBlank", " 10.1.2.3", "10.0.0.0/8", true, 0},
                    IpCase{"IpWithSign", "+10.1.2.3", "10.0.0.0/8", true, 0},
                    IpCase{"IpEmptyPart", "10..2.3", "10.0.0.0/8", true, 0},
                    IpCase{"IpTrailingDot", "10.1.2.3.", "10.0.0.0/8", true, 0},
                    IpCase{"Ipv6IpAgainstIpv4Network", "::ffff:10.1.2.3", "10.0.0.0/8", true, 0},
                    IpCase{"SlashAlone", "1.2.3.4", "/", true, 0},
                    IpCase{"SlashAloneLiteral", "/", "/", true, 1},
                    IpCase{"DoubleSlashComment", "1.2.3.4", "//x", true, 0},
                    IpCase{"SecondSlash", "1.9.9.9", "1.2.3.4/8/9", true, 1},
                    IpCase{"GarbageEntry", "1.2.3.4", "\x01\x02/\xFF/,%%%/$$$,....///", true, 0},
                    IpCase{"BinaryEntry", "1.2.3.4", "\0\xFF\x80/8\0"sv, true, 0},
                    IpCase{"BinaryIp", "\0\xFF"sv, "10.0.0.0/8,*.*", true, 0},
                    IpCase{"BinaryIpStar", "\0\xFF"sv, "*", true, 1},
                    IpCase{"GarbageBeforeGoodEntry", "10.1.2.3", "\xFF/\xFF, 10.0.0.0/8", true, 1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Arbitrary bytes as list and address, with and without CIDR: only the absence of
// crashes and the 0/1 contract are checked.
TEST(IpListRobustness, RandomBytes) {
  // Fixed seed, so every run tests the same 5000 inputs.
  uint32_t state = 12345;
  auto next = [&state] {
    // One linear congruential step; bits 16 to 23 of the new state give the next byte.
    state = state * 1103515245u + 12345u;
    return static_cast<char>((state >> 16) & 0xFF);
  };
  const std::string_view alphabet = "0123456789./,;\n\r\t *?:abf";
  for (int round = 0; round < 5000; ++round) {
    std::string list;
    std::string ip;
    // Lists run from 0 to 39 bytes and addresses from 0 to 19.
    const int list_length = static_cast<unsigned char>(next()) % 40;
    const int ip_length = static_cast<unsigned char>(next()) % 20;
    // Even rounds draw from the alphabet so that inputs look like real lists and reach the parsing
    // paths. Odd rounds use raw bytes, including NUL and high bytes.
    const bool from_alphabet = round % 2 == 0;
    for (int i = 0; i < list_length; ++i) {
      char c = next();
      list += from_alphabet ? alphabet[static_cast<unsigned char>(c) % alphabet.size()] : c;
    }
    for (int i = 0; i < ip_length; ++i) {
      char c = next();
      // Addresses use only the first 12 alphabet characters, digits, dot and slash, so they
      // resemble IPv4 text.
      ip += from_alphabet ? alphabet[static_cast<unsigned char>(c) % 12] : c;
    }
    // Both modes run for every input, 10000 calls in all.
    for (bool cidr : {false, true}) {
      const int result = MatchIPList(ip, list, cidr);
      EXPECT_TRUE(result == 0 || result == 1);
    }
  }
}

}  // namespace
}  // namespace fm
