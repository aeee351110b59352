/*
 * Checks EscapeName and UnescapeName, which percent-encode folder names. Letters, digits and the
 * characters listed in extra pass through unchanged, and every other byte becomes "%" and two
 * lower-case hex digits. Unescaping must restore the exact bytes and leave malformed sequences as
 * they are.
 */
#include "store/folder_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// One row checks both directions: escaped is the expected output, and unescaping it must give text
// back.
struct EscapeCase {
  const char* label;
  std::string text;
  std::string extra;
  std::string escaped;
};

TEST(EscapeNameTest, Table) {
  // When extra contains "%", the whole extra set is ignored, so "." is escaped in that row even
  // though it is listed.
  const std::vector<EscapeCase> cases = {
      {"letters and digits stay", "Inbox2", "", "Inbox2"},
      {"blank", "Sent Items", "", "Sent%20Items"},
      {"extra characters stay", "a.b-c", ".-", "a.b-c"},
      {"extra with percent is ignored", "a.b%", "%.", "a%2eb%25"},
      {"path separators", "a/b\\c", "", "a%2fb%5cc"},
      {"UTF-8 in lower-case hex", "\xC3\x9Cn\xC3\xAF", "", "%c3%9cn%c3%af"},
      {"NUL byte", std::string("a\0b", 3), "", "a%00b"},
      {"high byte", "\xFF", "", "%ff"},
      {"empty", "", ".", ""},
  };
  for (const EscapeCase& row : cases) {
    EXPECT_EQ(EscapeName(row.text, row.extra), row.escaped) << row.label;
    EXPECT_EQ(UnescapeName(row.escaped), row.text) << row.label;
  }
}

// A string of all 256 byte values must escape to allowed characters only and unescape back
// unchanged, for each extra set.
TEST(EscapeNameTest, EveryByteRoundTrips) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  for (std::string_view extra : {"", ".-_ ", "%"}) {
    std::string escaped = EscapeName(all, extra);
    for (char c : escaped) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
                     (extra != "%" && extra.find(c) != std::string_view::npos);
      EXPECT_TRUE(allowed) << "extra \"" << extra << "\" let through byte " << static_cast<int>(c);
    }
    EXPECT_EQ(UnescapeName(escaped), all) << "extra \"" << extra << "\"";
  }
}

struct UnescapeCase {
  const char* label;
  std::string text;
  std::string plain;
};

// A "%" that is not followed by two hex digits stays literal, and decoding resumes at the next
// character. Upper-case hex is decoded too, so "%%41" gives "%A".
TEST(EscapeNameTest, UnescapeKeepsBrokenSequences) {
  const std::vector<UnescapeCase> cases = {
      {"upper-case hex", "%41%4a", "AJ"},
      {"lone percent", "%", "%"},
      {"one digit at the end", "%4", "%4"},
      {"not hex", "%zz1", "%zz1"},
      {"percent at the end", "100%", "100%"},
      {"half hex", "%4g%41", "%4gA"},
      {"double percent", "%%41", "%A"},
  };
  for (const UnescapeCase& row : cases) EXPECT_EQ(UnescapeName(row.text), row.plain) << row.label;
}

}  // namespace
}  // namespace fm
