/*
 * Table tests for the SMTP address helpers. CleanAddress and AddressParameters split the argument
 * of a FROM: or TO: command into the bare mailbox and any trailing parameters. IsValidAddress
 * applies the syntax rule to that mailbox, and DomainOf takes the part after the last "@". Each
 * CleanCase row checks both splitting functions on the same argument, so the two must agree on
 * where the address ends.
 */
#include "smtp/smtp_address.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

// One command argument, with the address and parameter text it must yield; empty strings stand for
// nothing, as for the null sender.
struct CleanCase {
  const char* argument;
  const char* address;
  const char* parameters;
};

TEST(SmtpAddressTest, CleansArguments) {
  const CleanCase cases[] = {
      {"FROM:<alice@example.com>", "alice@example.com", ""},
      {"FROM: <alice@example.com> SIZE=1200 BODY=8BITMIME", "alice@example.com", "SIZE=1200 BODY=8BITMIME"},
      {"TO:<Bob@Example.COM> NOTIFY=SUCCESS,FAILURE ", "Bob@Example.COM", "NOTIFY=SUCCESS,FAILURE"},
      {"FROM:<>", "", ""},
      {"FROM:<> SIZE=10", "", "SIZE=10"},
      {"FROM alice@example.com", "", ""},  // no ":" is the null sender
      {"", "", ""},
      {"FROM:alice@example.com", "alice@example.com", ""},      // no brackets
      {"FROM: 'alice@example.com' ", "alice@example.com", ""},  // quotes and blanks trimmed
      {"FROM:<'alice@example.com'>", "alice@example.com", ""},
      {"TO:<@relay1.net,@relay2.net:carol@example.com>", "carol@example.com", ""},  // source route
      {"TO:<@a:@b:dave@example.com> ORCPT=rfc822;dave@example.com", "dave@example.com",
       "ORCPT=rfc822;dave@example.com"},
      {"FROM:<alice@example.com", "alice@example.com", ""},  // unclosed bracket
      {"FROM:alice@example.com>", "alice@example.com", ""},  // only ">" is trimmed off the end
      {"FROM:  <  eve@example.com  >", "eve@example.com", ""},
      {"FROM:<\talice@example.com\r\n>", "alice@example.com", ""},
      {"FROM:<a b@example.com>", "a b@example.com", ""},  // the syntax rule refuses it later
  };
  for (const CleanCase& c : cases) {
    // Streaming the argument after each check names the failing row, since every row runs through
    // one loop.
    EXPECT_EQ(CleanAddress(c.argument), c.address) << c.argument;
    EXPECT_EQ(AddressParameters(c.argument), c.parameters) << c.argument;
  }
}

// A valid address has exactly one "@" with text on both sides, and between three and 128
// characters. It contains no blank, tab, angle bracket or double quote. A "'" is accepted in the
// local part, but not as the first character and not after the "@".
TEST(SmtpAddressTest, SyntaxRule) {
  struct Case {
    std::string address;
    bool valid;
  };
  const Case cases[] = {
      {"a@b", true},
      {"alice@example.com", true},
      {"o'neil@example.com", true},  // "'" in the local part is fine
      {"x@", false},                 // nothing after "@"
      {"@example.com", false},       // "@" first
      {"ab", false},                 // too short
      {"abc", false},                // no "@"
      {"a@b@c", false},              // two "@"
      {"'a@b.c", false},
      {"a@b'c.com", false},  // "'" after the "@"
      {"a b@c.com", false},
      {"a\t@c.com", false},
      {"a<b@c.com", false},
      {"a>b@c.com", false},
      {"\"a\"@c.com", false},
      {std::string(64, 'u') + "@" + std::string(63, 'd'), true},   // 128 characters
      {std::string(64, 'u') + "@" + std::string(64, 'd'), false},  // 129
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidAddress(c.address), c.valid) << c.address;
}

TEST(SmtpAddressTest, DomainIsAfterTheLastAt) {
  EXPECT_EQ(DomainOf("alice@example.com"), "example.com");
  EXPECT_EQ(DomainOf("a@b@c.org"), "c.org");
  EXPECT_EQ(DomainOf("nodomain"), "");
  EXPECT_EQ(DomainOf("trailing@"), "");
  EXPECT_EQ(DomainOf(""), "");
}

}  // namespace
}  // namespace fm
