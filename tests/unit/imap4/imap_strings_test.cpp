/*
 * Checks how strings are written to the wire, quoted or as a literal, and how header fields are
 * found and unfolded.
 */
#include "imap4/imap_strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fm {
namespace {

using namespace std::string_literals;

struct StringCase {
  const char* label;
  std::string text;
  std::string wire;
};

TEST(ImapStringTest, QuotedWhenSafeLiteralOtherwise) {
  // The expected literal shows that kMaxImapQuoted + 1 is 1024. Quoting is used for 7-bit text
  // without CR, LF or NUL, escaping only quote and backslash. Anything else, or anything longer,
  // goes as a {length} literal.
  const std::string longest(kMaxImapQuoted, 'x');
  const std::string too_long(kMaxImapQuoted + 1, 'x');
  const std::vector<StringCase> cases = {
      {"empty", "", R"("")"},
      {"plain text", "Hello world", R"("Hello world")"},
      {"quote and backslash are escaped", R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"other 7-bit bytes stay as they are", "tab\there ~\x7f", "\"tab\there ~\x7f\""},
      {"longest quoted string", longest, "\"" + longest + "\""},
      {"one byte longer goes as a literal", too_long, "{1024}\r\n" + too_long},
      {"8-bit bytes",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       "{7}\r\nGr\xc3\xbc\xc3\x9f"
       "e"},
      {"CR LF", "a\r\nb", "{4}\r\na\r\nb"},
      {"bare LF", "a\nb", "{3}\r\na\nb"},
      {"NUL", "a\0b"s, "{3}\r\na\0b"s},
  };
  for (const StringCase& row : cases) EXPECT_EQ(ImapString(row.text), row.wire) << row.label;
}

TEST(ImapStringTest, NStringIsNilOnlyWhenAbsent) {
  // Only an absent value becomes NIL; the text NIL is quoted.
  EXPECT_EQ(ImapNString(std::nullopt), "NIL");
  EXPECT_EQ(ImapNString(std::string()), R"("")");
  EXPECT_EQ(ImapNString("NIL"), R"("NIL")");
}

TEST(ImapStringTest, FoldedHeaderValuesAreUnfolded) {
  const std::string header =
      "Subject: first\r\n second\r\n\tthird\r\n"
      "X-Bare: one\n two\n"
      "\r\n"
      "Body: not a field\r\n";
  // Field names match in any case, and the search stops at the blank line. Unfolding removes only
  // the line breaks, keeping the blank or tab after them; UnfoldHeaderValue also drops a lone CR
  // or LF.
  EXPECT_EQ(UnfoldedHeader(header, "subject"), "first second\tthird");
  EXPECT_EQ(UnfoldedHeader(header, "X-Bare"), "one two");
  EXPECT_EQ(UnfoldedHeader(header, "Body"), std::nullopt);
  EXPECT_EQ(UnfoldedHeader(header, "Missing"), std::nullopt);
  EXPECT_EQ(UnfoldHeaderValue("a\r\n b\rc\nd"), "a bcd");
}

}  // namespace
}  // namespace fm
