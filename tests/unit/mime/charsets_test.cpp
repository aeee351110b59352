/*
 * Checks the charset table, the name-to-code-page lookup, and conversion to and from UTF-8 through
 * ConvertToUtf8 and ConvertFromUtf8. The cases fix the failure rules. Bad bytes in a known charset
 * still give success, with a replacement character or a question mark in their place. An unknown
 * or malformed charset name makes the call return false. ConvertToUtf8 then copies the input
 * unchanged into the output, and ConvertFromUtf8 leaves it empty.
 */
#include "mime/charsets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace fm {
namespace {

TEST(CharsetTest, TableHasAllRowsInOrder) {
  const CharsetEntry* table = CharsetTable();
  EXPECT_EQ(table[0].name, "DIN_66003");
  EXPECT_EQ(table[15].name, "iso-2022-jp");
  // Rows 15 and 16 carry different code pages, and CodePageLookup expects iso-2022-jp to give
  // 50222, which matches row 15.
  EXPECT_EQ(table[15].code_page, 50222);
  EXPECT_EQ(table[16].code_page, 50220);
  EXPECT_EQ(table[kCharsetCount - 1].name, "x-euc");
  EXPECT_EQ(table[kCharsetCount - 1].code_page, 51932);
  EXPECT_EQ(kCharsetCount, 48u);
  // A set of names catches accidental duplicates: 48 rows must give 47 distinct names.
  std::set<std::string> names;
  for (std::size_t i = 0; i < kCharsetCount; ++i) names.insert(std::string(table[i].name));
  EXPECT_EQ(names.size(), kCharsetCount - 1);  // only iso-2022-jp appears twice
}

struct CodePageCase {
  std::string name;
  int code_page;
};

TEST(CharsetTest, CodePageLookup) {
  // Lookup ignores letter case but not blanks, so "utf-8 " fails. Names absent from the table map
  // to 0. us-ascii maps to 0 here yet still converts in ConvertsBothWays, so conversion does not
  // rest on this lookup alone.
  const std::vector<CodePageCase> cases = {
      {"utf-8", 65001},        {"UTF-8", 65001},         {"iso-8859-1", 28591},
      {"ISO-8859-9", 28599},   {"iso-8859-15", 28605},   {"windows-1252", 1252},
      {"Windows-1258", 1258},  {"gb2312", 936},          {"shift-jis", 932},
      {"koi8-r", 20866},       {"utf-7", 65000},         {"gb18030", 54936},
      {"ISO-2022-JP", 50222},  {"iso-2022-jp", 50222},   {"csiso2022jp", 50221},
      {"unicodefeff", 1201},   {"_AUTODETECT_KR", 50949}, {"x-euc", 51932},
      {"us-ascii", 0},         {"", 0},                  {"utf-8 ", 0},
      {"iso-8859-10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CodePageOf(c.name), c.code_page) << c.name;
}

// One round-trip row: bytes in charset must become utf8, and utf8 must turn back into exactly the
// same bytes.
struct ConversionCase {
  std::string name;
  std::string charset;
  std::string bytes;
  std::string utf8;
};

// Every sample must be reversible, so each row uses only characters its charset can represent and
// no replacement happens in either direction. The UTF-16 rows are built with an explicit length of
// 4 because they contain NUL bytes, which a plain literal would cut off.
TEST(CharsetTest, ConvertsBothWays) {
  const std::vector<ConversionCase> cases = {
      {"latin1", "iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"latin1_long_ascii_runs", "iso-8859-1",
       "Eine gew\xF6hnliche Zeile des Berichts, in der nichts steht.\xFC",
       "Eine gew\xC3\xB6hnliche Zeile des Berichts, in der nichts steht.\xC3\xBC"},
      {"windows1252_euro", "windows-1252", "\x80 5", "\xE2\x82\xAC 5"},
      {"koi8r", "koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"gb2312", "gb2312", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"shift_jis", "shift-jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"utf16_le", "unicode", std::string("A\0\xE9\0", 4), "A\xC3\xA9"},
      {"utf16_be", "unicodeFEFF", std::string("\0A\0\xE9", 4), "A\xC3\xA9"},
      {"iso2022jp", "iso-2022-jp", "\x1B$BF|K\\\x1B(B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"utf8", "UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"utf7", "utf-7", "Hi +AOk-", "Hi \xC3\xA9"},
      {"platform_name", "us-ascii", "plain", "plain"},
  };
  // The same out is reused for both calls, and the second check shows that ConvertFromUtf8
  // replaces out's contents rather than appending to them.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(ConvertToUtf8(c.bytes, c.charset, out)) << c.name;
    EXPECT_EQ(out, c.utf8) << c.name;
    EXPECT_TRUE(ConvertFromUtf8(c.utf8, c.charset, out)) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

// Decoding never fails on bad bytes: an invalid, unmapped or truncated sequence becomes the UTF-8
// replacement character and the call still returns true.
TEST(CharsetTest, InvalidSequencesAreReplaced) {
  std::string out;
  EXPECT_TRUE(ConvertToUtf8("a\xFF" "b", "utf-8", out));
  EXPECT_EQ(out, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(ConvertToUtf8("a byte windows-1252 lacks: \x81 and more text", "windows-1252", out));
  EXPECT_EQ(out, "a byte windows-1252 lacks: \xEF\xBF\xBD and more text");
  EXPECT_TRUE(ConvertToUtf8("ab\xE4", "utf-8", out));  // cut off at the end
  EXPECT_EQ(out, "ab\xEF\xBF\xBD");
  // This row checks only that the byte after a doubtful pair survives, not what the pair itself
  // becomes.
  EXPECT_TRUE(ConvertToUtf8("\x82\xA0x", "shift-jis", out));
  EXPECT_NE(out.find('x'), std::string::npos);
  // Characters the target lacks become "?", also inside a stateful charset.
  EXPECT_TRUE(ConvertFromUtf8("a\xE2\x82\xAC" "b", "iso-8859-1", out));
  EXPECT_EQ(out, "a?b");
  // In the stateful charset the encoder closes the escaped run before writing the question mark
  // and opens a new run afterwards.
  EXPECT_TRUE(ConvertFromUtf8("\xE6\x97\xA5\xC3\xA9\xE6\x97\xA5", "iso-2022-jp", out));
  EXPECT_EQ(out, "\x1B$BF|\x1B(B?\x1B$BF|\x1B(B");
  // Invalid UTF-8 given to ConvertFromUtf8 also becomes a question mark rather than a failure.
  EXPECT_TRUE(ConvertFromUtf8("a\xFF" "b", "windows-1252", out));
  EXPECT_EQ(out, "a?b");
  // Heavily damaged input stays bounded.
  const std::string junk(10000, '\xFF');
  EXPECT_TRUE(ConvertToUtf8(junk, "gb18030", out));
  // For 10000 bad bytes the output may reach at most 10000 * 8 + 64 = 80064 bytes, which guards
  // against runaway growth.
  EXPECT_LE(out.size(), junk.size() * 8 + 64);
}

TEST(CharsetTest, UnknownCharsets) {
  std::string out;
  // On failure ConvertToUtf8 returns false and leaves the input bytes unchanged in out.
  EXPECT_FALSE(ConvertToUtf8("caf\xE9", "x-no-such-charset", out));
  EXPECT_EQ(out, "caf\xE9");
  // A name with a //suffix counts as unknown, not as a conversion option.
  EXPECT_FALSE(ConvertToUtf8("abc", "utf-8//TRANSLIT", out));  // not a plain name
  EXPECT_EQ(out, "abc");
  EXPECT_FALSE(ConvertToUtf8("abc", "", out));
  // ConvertFromUtf8 reports failure with an empty out, unlike ConvertToUtf8.
  EXPECT_FALSE(ConvertFromUtf8("abc", "x-no-such-charset", out));
  EXPECT_EQ(out, "");
  // In the table, but the platform has no converter for it: a clean failure either way.
  const bool has_hz = ConvertToUtf8("~{<:~}", "hz-gb-2312", out);
  if (!has_hz) {
    EXPECT_EQ(out, "~{<:~}");
  }
}

}  // namespace
}  // namespace fm
