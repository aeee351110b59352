/*
 * Tests SPF text helpers that need no DNS, each against a table of inputs and expected outputs.
 * They cover joining TXT strings into one record, splitting a record into terms and parsing a term
 * into kind, qualifier and value. They also cover matching an IPv4 address against a network,
 * parsing and reversing dotted addresses, and naming result codes.
 */
#include "antispam/spf_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// If the first string starts with v=spf1, in any case, what follows the version term is returned
// and later strings are dropped. Otherwise every string is joined with single spaces, version
// terms included. Inner tabs are kept. An empty list, a bare version or only whitespace gives an
// empty string.
TEST(SpfRecord, JoinTakesTheFirstSpfRecordOrJoinsEverything) {
  struct Case {
    std::vector<std::string> records;
    std::string want;
  };
  const Case cases[] = {
      {{"v=spf1 a -all"}, "a -all"},
      {{"v=spf1 a -all", "google-site-verification=x"}, "a -all"},
      // Two SPF records: the first one decides.
      {{"v=spf1 ip4:127.0.0.1 -all", "v=spf1 -all"}, "ip4:127.0.0.1 -all"},
      // The first record is not SPF: every record joined, version term and all.
      {{"verify=abc", "v=spf1 mx -all"}, "verify=abc v=spf1 mx -all"},
      {{"V=SPF1 ~all"}, "~all"},
      {{"v=spf1"}, ""},
      {{"v=spf1\tmx\t-all"}, "mx\t-all"},
      {{}, ""},
      {{"  "}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinSpfRecord(c.records), c.want) << c.want;
}

// A term is emitted only when a space or tab follows it, so "a -all" yields just "a" and the
// unterminated final term is lost. Runs of separators produce no empty terms.
TEST(SpfRecord, TermsNeedATrailingSeparator) {
  EXPECT_EQ(SpfTerms("a  mx\t-all "), (std::vector<std::string_view>{"a", "mx", "-all"}));
  EXPECT_EQ(SpfTerms("a -all"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(SpfTerms("").empty());
  EXPECT_TRUE(SpfTerms(" \t ").empty());
}

// The qualifier defaults to '+' and is taken from a leading -, ~ or ?. Names match in any case. mx
// or a with a CIDR suffix, a name holding a macro, an empty value after : or =, ip6, exists and
// unknown words all become kOther. exp= is classed as kVersion.
TEST(SpfRecord, ParseTerm) {
  struct Case {
    std::string term;
    SpfTermKind kind;
    char qualifier;
    std::string value;
  };
  const Case cases[] = {
      {"ip4:192.0.2.0/24", SpfTermKind::kIp4, '+', "192.0.2.0/24"},
      {"-IP4:192.0.2.1", SpfTermKind::kIp4, '-', "192.0.2.1"},
      {"ip4:", SpfTermKind::kOther, '+', ""},
      {"mx", SpfTermKind::kMx, '+', ""},
      {"~mx:example.test", SpfTermKind::kMx, '~', "example.test"},
      {"mx/24", SpfTermKind::kOther, '+', ""},
      {"mx:example.test/24", SpfTermKind::kOther, '+', ""},
      {"mx:", SpfTermKind::kOther, '+', ""},
      {"a", SpfTermKind::kA, '+', ""},
      {"?a:mail.example.test", SpfTermKind::kA, '?', "mail.example.test"},
      {"a/24", SpfTermKind::kOther, '+', ""},
      {"a:%{d}", SpfTermKind::kOther, '+', ""},
      {"abc", SpfTermKind::kOther, '+', ""},
      {"all", SpfTermKind::kAll, '+', ""},
      {"-ALL", SpfTermKind::kAll, '-', ""},
      {"ptr", SpfTermKind::kPtr, '+', ""},
      {"ptr:example.test", SpfTermKind::kPtr, '+', "example.test"},
      {"include:spf.example.test", SpfTermKind::kInclude, '+', "spf.example.test"},
      {"include:", SpfTermKind::kOther, '+', ""},
      {"redirect=other.test", SpfTermKind::kRedirect, '+', "other.test"},
      {"redirect=", SpfTermKind::kOther, '+', ""},
      {"v=spf1", SpfTermKind::kVersion, '+', ""},
      {"exp=explain.test", SpfTermKind::kVersion, '+', ""},
      {"ip6:2001:db8::/32", SpfTermKind::kOther, '+', ""},
      {"exists:%{i}.bl.test", SpfTermKind::kOther, '+', ""},
      {"-", SpfTermKind::kOther, '-', ""},
  };
  for (const Case& c : cases) {
    const SpfTerm term = ParseSpfTerm(c.term);
    EXPECT_EQ(term.kind, c.kind) << c.term;
    EXPECT_EQ(term.qualifier, c.qualifier) << c.term;
    EXPECT_EQ(std::string(term.value), c.value) << c.term;
  }
}

TEST(SpfRecord, Ip4Networks) {
  struct Case {
    std::string ip;
    std::string network;
    bool match;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.0/24", true},
      {"198.51.100.1", "192.0.2.0/24", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      // Prefixes below 8 never match, not even the address itself.
      {"10.0.0.0", "10.0.0.0/7", false},
      {"10.0.0.1", "10.0.0.0/0", false},
      {"192.0.2.7", "192.0.2.7/32", true},
      {"192.0.2.7", "192.0.2.6/40", false},
      {"192.0.2.7", "192.0.2.0/abc", false},
      {"192.0.2.7", "192.0.2/24", false},
      {"192.0.2.7", "300.0.2.0/24", false},
      {"::1", "0.0.0.0/8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Ip4Matches(c.ip, c.network), c.match) << c.ip << " " << c.network;
}

TEST(SpfRecord, ParseIpv4AndReverse) {
  unsigned address = 0;
  EXPECT_TRUE(ParseIpv4("192.0.2.10", address));
  EXPECT_EQ(address, 0xc000020au);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "1..2.3", "01234.1.1.1", "a.b.c.d", " 1.2.3.4"})
    EXPECT_FALSE(ParseIpv4(bad, address)) << bad;
  EXPECT_EQ(ReverseDottedIp("192.0.2.10"), "10.2.0.192");
  EXPECT_EQ(ReverseDottedIp("127.0.0.2"), "2.0.0.127");
  EXPECT_EQ(ReverseDottedIp("host"), "host");
  EXPECT_EQ(ReverseDottedIp(""), "");
}

TEST(SpfRecord, ResultNames) {
  const char* names[] = {"pass", "fail", "softfail", "neutral", "none", "permerror", "temperror"};
  // Codes 0 to 6 map to these names in order. Codes outside that range, such as 7 or -1, fall back
  // to "none".
  for (int code = 0; code < 7; ++code) EXPECT_STREQ(SpfResultName(code), names[code]);
  EXPECT_STREQ(SpfResultName(7), "none");
  EXPECT_STREQ(SpfResultName(-1), "none");
}

}  // namespace
}  // namespace fm
