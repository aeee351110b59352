/*
 * Table-driven tests for three parsers of outbound delivery targets. An entry is a host, an
 * optional port after blanks, then an optional user and password after slashes. A list splits into
 * entries at semicolons and commas. MX records become such a list, ordered by preference. The last
 * test feeds an MX list back through the splitter and the entry parser, so all three must agree on
 * separators and on the default port.
 */
#include "delivery/outbound_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// Passed to every parse. An entry with no usable port comes back with 25, so rows with a rejected
// port expect 25 rather than an error.
constexpr int kDefaultPort = 25;

TEST(OutboundHostTest, EntriesGiveHostPortAndLogin) {
  struct Case {
    const char* entry;
    const char* trimmed;
    const char* host;
    int port;
    const char* user;
    const char* password;
  };
  // Each row gives the input, the entry after its outer whitespace is trimmed, and the parts. A
  // port counts only as plain digits in 1 to 65535. A password keeps slashes after its first one
  // ("p/q") but drops a trailing one. User and password are trimmed but keep inner blanks, and
  // bracketed IPv6 keeps its brackets.
  const Case cases[] = {
      {"mx.example.test", "mx.example.test", "mx.example.test", 25, "", ""},
      {"relay.test 2525", "relay.test 2525", "relay.test", 2525, "", ""},
      {"relay.test 2525/user@x/secret", "relay.test 2525/user@x/secret", "relay.test", 2525, "user@x", "secret"},
      {"relay.test/ * / * ", "relay.test/ * / *", "relay.test", 25, "*", "*"},
      {" \t\r\nrelay.test   587 \t/ user@x /pa ss/\r\n", "relay.test   587 \t/ user@x /pa ss/", "relay.test", 587,
       "user@x", "pa ss"},
      {"relay.test\t465", "relay.test\t465", "relay.test", 465, "", ""},
      {"relay.test/user@x", "relay.test/user@x", "relay.test", 25, "user@x", ""},
      {"relay.test /u/p/q", "relay.test /u/p/q", "relay.test", 25, "u", "p/q"},
      {"[::1]", "[::1]", "[::1]", 25, "", ""},
      {"[::1] 26", "[::1] 26", "[::1]", 26, "", ""},
      {"relay.test 0", "relay.test 0", "relay.test", 25, "", ""},
      {"relay.test 65535", "relay.test 65535", "relay.test", 65535, "", ""},
      {"relay.test 65536", "relay.test 65536", "relay.test", 25, "", ""},
      {"relay.test -25", "relay.test -25", "relay.test", 25, "", ""},
      {"relay.test 25x", "relay.test 25x", "relay.test", 25, "", ""},
      {"relay.test smtp", "relay.test smtp", "relay.test", 25, "", ""},
      {"relay.test 99999999999999999999", "relay.test 99999999999999999999", "relay.test", 25, "", ""},
      {"", "", "", 25, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const OutboundHost parsed = ParseOutboundHost(c.entry, kDefaultPort);
    EXPECT_EQ(parsed.entry, c.trimmed);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.user, c.user);
    EXPECT_EQ(parsed.password, c.password);
  }
}

TEST(OutboundHostTest, ListsSplitAtSemicolonsAndCommas) {
  struct Case {
    const char* list;
    std::vector<std::string> entries;
  };
  // Pieces that are empty or hold only whitespace vanish, so a trailing separator, or a list of
  // separators alone, adds no entry.
  const Case cases[] = {
      {"a.test;b.test 2525,c.test/u/p", {"a.test", "b.test 2525", "c.test/u/p"}},
      {" a.test ;\r\n; ,\tb.test\r\n", {"a.test", "b.test"}},
      {"mx1.test;mx2.test;", {"mx1.test", "mx2.test"}},
      {";,; ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitHostList(c.list), c.entries) << c.list;
}

TEST(OutboundHostTest, MxOrderIsByPreferenceKeepingDnsOrderAmongEquals) {
  struct Case {
    std::vector<std::pair<int, std::string>> records;
    const char* list;
  };
  // The sort is stable: c.test, a.test and b.test share preference 10 and keep their DNS order
  // after z.test at 5. Hosts named "." or "" are dropped, and each kept host ends in a semicolon.
  const Case cases[] = {
      {{{20, "b.test"}, {10, "a.test"}}, "a.test;b.test;"},
      {{{10, "c.test"}, {5, "z.test"}, {10, "a.test"}, {10, "b.test"}}, "z.test;c.test;a.test;b.test;"},
      {{{10, "b.test"}, {10, "a.test"}}, "b.test;a.test;"},
      {{{0, "."}}, ""},
      {{{10, "a.test"}, {0, "."}, {20, ""}}, "a.test;"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MxHostList(c.records), c.list) << c.list;
}

TEST(OutboundHostTest, MxListReadsBackAsHostEntries) {
  // The trailing semicolon must not make a third, empty entry, and bare MX names must get the
  // default port.
  const std::vector<std::string> entries = SplitHostList(MxHostList({{20, "mx2.test"}, {10, "mx1.test"}}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(ParseOutboundHost(entries[0], kDefaultPort).host, "mx1.test");
  EXPECT_EQ(ParseOutboundHost(entries[1], kDefaultPort).port, kDefaultPort);
}

}  // namespace
}  // namespace fm
