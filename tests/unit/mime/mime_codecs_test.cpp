/*
 * Checks the codec functions against fixed vectors and round trips. Base64 encoding can wrap lines
 * with CRLF, and Base64 decoding is lenient and reports whether the input was clean.
 * Quoted-printable encoding inserts soft breaks, and its decoding forgives damaged escapes. The
 * tests also cover pulling one uuencoded block out of surrounding text and choosing a decoder from
 * a transfer-encoding name. Each table row carries a name that is streamed into every failing
 * expectation, so a failure points at its row, and a local Uuencode writer builds the blocks the
 * decoder must read back.
 */
#include "mime/mime_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// One row of a table-driven test: the raw bytes, their exact expected encoding, and a label
// printed when the row fails.
struct CodecCase {
  std::string name;
  std::string plain;
  std::string encoded;
};

// Returns the 256 byte values in ascending order, starting with NUL, so round trips also cover
// control characters and bytes above 0x7F.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(Base64Test, KnownVectors) {
  const std::vector<CodecCase> cases = {
      {"empty", "", ""},          {"f", "f", "Zg=="},         {"fo", "fo", "Zm8="},
      {"foo", "foo", "Zm9v"},     {"foob", "foob", "Zm9vYg=="}, {"fooba", "fooba", "Zm9vYmE="},
      {"foobar", "foobar", "Zm9vYmFy"}, {"high_bytes", "\xFF\xFE\xFD", "//79"},
  };
  // Each row is checked in both directions, and DecodeBase64 must report true because these
  // encodings are well formed.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded) << c.name;
    std::string decoded;
    EXPECT_TRUE(DecodeBase64(c.encoded, decoded)) << c.name;
    EXPECT_EQ(decoded, c.plain) << c.name;
  }
}

// 100 bytes encode to ceil(100 / 3) * 4 = 136 characters. With the default wrapping, one CRLF
// follows the first 76 characters and the remaining 60 fit on a second line, so the output is 138
// characters.
TEST(Base64Test, LineBreaks) {
  const std::string bytes(100, 'a');
  const std::string wrapped = EncodeBase64(bytes);
  ASSERT_EQ(wrapped.find("\r\n"), 76u);
  // The search starts at 78, just past the first CRLF at 76 and 77, and must find no second break.
  EXPECT_EQ(wrapped.find("\r\n", 78), std::string::npos);
  EXPECT_EQ(wrapped.size(), 136u + 2);
  // A line length of 0 disables wrapping entirely.
  EXPECT_EQ(EncodeBase64(bytes, 0).find('\r'), std::string::npos);
  // With a line length of 4, the 8-character encoding of "foobar" is split into two 4-character
  // lines, and no break follows the last line.
  EXPECT_EQ(EncodeBase64("foobar", 4), "Zm9v\r\nYmFy");
}

TEST(Base64Test, RoundTripAllBytes) {
  // The input is 513 bytes of every byte value, and the check runs with no wrapping, with a break
  // after every 4-character group, and with the default 76.
  const std::string bytes = AllBytes() + AllBytes() + "x";
  for (std::size_t line : {std::size_t{0}, std::size_t{4}, std::size_t{76}}) {
    std::string decoded;
    EXPECT_TRUE(DecodeBase64(EncodeBase64(bytes, line), decoded)) << line;
    EXPECT_EQ(decoded, bytes) << line;
  }
}

// `clean` is the return value DecodeBase64 must give. It is true when only blanks, line breaks or
// padding were skipped, and false when stray characters, a leftover lone character or text after
// padding was dropped.
struct LenientCase {
  std::string name;
  std::string text;
  std::string expected;
  bool clean;
};

TEST(Base64Test, LenientDecoding) {
  const std::vector<LenientCase> cases = {
      {"blanks_inside", "Zm9v\r\n YmFy\t", "foobar", true},
      {"missing_padding", "Zm9vYg", "foob", true},
      {"stray_bytes", "Zm9v*YmFy!", "foobar", false},
      {"lone_last_character", "Zm9vY", "foo", false},
      {"text_after_padding", "Zg==Zm9v", "f", false},
      {"padding_then_blanks", "Zg==\r\n", "f", true},
      {"nothing_decodable", "!!!", "", false},
      {"only_padding", "====", "", true},
  };
  for (const auto& c : cases) {
    // Seeded with "old" to show that the decoder replaces the output rather than appending to it,
    // even when nothing decodes.
    std::string decoded = "old";
    EXPECT_EQ(DecodeBase64(c.text, decoded), c.clean) << c.name;
    EXPECT_EQ(decoded, c.expected) << c.name;
  }
}

// Trailing blanks and tabs are escaped only at the end of a line or the end of the input, and
// inner blanks stay literal. A CRLF pair is kept as a hard break, while a bare LF is escaped as
// =0A.
TEST(QuotedPrintableTest, Encoding) {
  const std::vector<CodecCase> cases = {
      {"plain", "Hello, world", "Hello, world"},
      {"equals_sign", "a=b", "a=3Db"},
      {"high_byte", "caf\xE9", "caf=E9"},
      {"hard_break_kept", "a\r\nb", "a\r\nb"},
      {"trailing_blank", "a ", "a=20"},
      {"trailing_tab_before_break", "a\t\r\nb", "a=09\r\nb"},
      {"inner_blank", "a b", "a b"},
      {"bare_line_feed", "a\nb", "a=0Ab"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeQuotedPrintable(c.plain), c.encoded) << c.name;
    EXPECT_EQ(DecodeQuotedPrintable(c.encoded), c.plain) << c.name;
  }
}

// Every output line, split at CRLF, must be at most 76 characters. The inputs include
// three-character escapes for each high byte and a literal "=" that must be escaped at the line
// end without splitting its escape.
TEST(QuotedPrintableTest, SoftBreaksKeepLinesShort) {
  const std::vector<std::string> inputs = {std::string(200, 'x'), std::string(100, '\xE9'),
                                           std::string(75, 'y') + "=", std::string(76, 'z'),
                                           AllBytes() + AllBytes()};
  for (const auto& input : inputs) {
    const std::string encoded = EncodeQuotedPrintable(input);
    std::size_t start = 0;
    // Using <= also checks the last line after the final CRLF, even when it is empty. Jumping to
    // end + 2 skips the CRLF, and when end is the size, start becomes size + 2, which ends the
    // loop.
    while (start <= encoded.size()) {
      std::size_t end = encoded.find("\r\n", start);
      if (end == std::string::npos) end = encoded.size();
      EXPECT_LE(end - start, 76u) << encoded.substr(start, end - start);
      start = end + 2;
    }
    EXPECT_EQ(DecodeQuotedPrintable(encoded), input);
  }
  // Exactly 76 characters fit on one line; a 77th needs a soft break.
  EXPECT_EQ(EncodeQuotedPrintable(std::string(76, 'z')), std::string(76, 'z'));
  // With 77 characters, the first line is 75 characters plus the soft-break "=", which makes
  // exactly 76, and the last two characters go on the next line.
  EXPECT_EQ(EncodeQuotedPrintable(std::string(77, 'z')), std::string(75, 'z') + "=\r\nzz");
}

TEST(QuotedPrintableTest, LenientDecoding) {
  struct DecodeCase {
    std::string name;
    std::string encoded;
    std::string plain;
  };
  // The decoder accepts lowercase hex and keeps malformed or cut-off escapes as literal text. It
  // removes soft breaks ending in CRLF or a bare LF, even with blanks before the line end, and
  // drops a lone "=" at the end of the input. An "=" followed by text on the same line stays
  // literal.
  const std::vector<DecodeCase> cases = {
      {"lower_case_hex", "caf=e9", "caf\xE9"},
      {"broken_escape_kept", "a=G1b", "a=G1b"},
      {"cut_escape_kept", "a=4", "a=4"},
      {"soft_break", "ab=\r\ncd", "abcd"},
      {"soft_break_lf", "ab=\ncd", "abcd"},
      {"soft_break_blanks", "ab= \t\r\ncd", "abcd"},
      {"equals_at_end", "ab=", "ab"},
      {"equals_then_text", "1 = 2", "1 = 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuotedPrintable(c.encoded), c.plain) << c.name;
}

// Writes a uuencoded block the way the classic tool does, for round trips.
std::string Uuencode(std::string_view bytes, const std::string& line_end = "\n") {
  // Each 6-bit value, including the per-line byte count, is written as value + 32, except zero,
  // which becomes a backquote instead of a space.
  auto put = [](int value) { return static_cast<char>(value ? value + 32 : '`'); };
  std::string out = "begin 644 data.bin" + line_end;
  // Each line holds at most 45 input bytes, and its first character encodes how many bytes it
  // holds.
  for (std::size_t i = 0; i < bytes.size(); i += 45) {
    const std::string_view line = bytes.substr(i, 45);
    out += put(static_cast<int>(line.size()));
    for (std::size_t k = 0; k < line.size(); k += 3) {
      const auto b0 = static_cast<unsigned char>(line[k]);
      // A short final group is padded with zero bytes, and the line's count tells the decoder how
      // many of those bytes to keep.
      const auto b1 = k + 1 < line.size() ? static_cast<unsigned char>(line[k + 1]) : 0;
      const auto b2 = k + 2 < line.size() ? static_cast<unsigned char>(line[k + 2]) : 0;
      // These four statements split 24 bits into four 6-bit values, taking the most significant
      // bits first.
      out += put(b0 >> 2);
      out += put(((b0 & 3) << 4) | (b1 >> 4));
      out += put(((b1 & 15) << 2) | (b2 >> 6));
      out += put(b2 & 63);
    }
    out += line_end;
  }
  // A line whose count is zero (a lone backquote), followed by "end", closes the block.
  return out + "`" + line_end + "end" + line_end;
}

TEST(UuencodeTest, RoundTrips) {
  const std::vector<CodecCase> cases = {
      {"empty", "", ""},
      {"short", "Cat", ""},
      {"one_line", std::string(45, 'q'), ""},
      {"all_bytes", AllBytes() + "tail", ""},
  };
  for (const auto& c : cases) {
    for (const std::string line_end : {"\n", "\r\n"}) {
      std::string decoded = "old";
      // Text before "begin" and after "end" must be ignored, and both line-end styles must work.
      EXPECT_TRUE(DecodeUuencode("preamble\r\n" + Uuencode(c.plain, line_end) + "after", decoded)) << c.name;
      EXPECT_EQ(decoded, c.plain) << c.name;
    }
  }
  std::string decoded;
  // A hand-written block whose count character "#" claims 3 bytes.
  EXPECT_TRUE(DecodeUuencode("begin 644 cat.txt\n#0V%T\n`\nend\n", decoded));
  EXPECT_EQ(decoded, "Cat");
}

TEST(UuencodeTest, FirstBlockOnlyAndBrokenInput) {
  std::string decoded;
  // Of two concatenated blocks, only the first is decoded.
  EXPECT_TRUE(DecodeUuencode(Uuencode("one") + Uuencode("two"), decoded));
  EXPECT_EQ(decoded, "one");
  // Without a begin line, the decoder returns false and leaves the output empty.
  EXPECT_FALSE(DecodeUuencode("no block here\nend\n", decoded));
  EXPECT_EQ(decoded, "");
  EXPECT_FALSE(DecodeUuencode("begin x name\n#0V%T\nend\n", decoded));  // mode is not octal
  // A block cut off before its end line still yields what it holds, and the decoder returns true.
  EXPECT_TRUE(DecodeUuencode("begin 644 cut\n#0V%T", decoded));         // no end line
  EXPECT_EQ(decoded, "Cat");
  // "M" is 77, so the line claims 77 - 32 = 45 bytes, but only the characters present are decoded,
  // which gives one byte.
  EXPECT_TRUE(DecodeUuencode("begin 644 short\nM0V\n", decoded));  // claims 45 bytes, has 1
  EXPECT_EQ(decoded, "C");
}

struct TransferCase {
  std::string name;
  std::string encoding;
  std::string body;
  std::string expected;
};

// Encoding names are matched ignoring case and surrounding blanks, and four uuencode aliases
// select the uu decoder. An unknown or empty name, or a uue body without a block, returns the body
// unchanged.
TEST(TransferEncodingTest, DispatchesOnName) {
  const std::string uu = "begin 644 cat.txt\n#0V%T\n`\nend\n";
  const std::vector<TransferCase> cases = {
      {"base64", "base64", "Zm9v", "foo"},
      {"base64_any_case", " BASE64 ", "Zm9v", "foo"},
      {"quoted_printable", "Quoted-Printable", "caf=E9", "caf\xE9"},
      {"uuencode", "uuencode", uu, "Cat"},
      {"x_uue", "X-UUE", uu, "Cat"},
      {"x_uuencode", "x-uuencode", uu, "Cat"},
      {"uue", "uue", uu, "Cat"},
      {"uue_without_block", "uue", "plain", "plain"},
      {"seven_bit", "7bit", "Zm9v", "Zm9v"},
      {"empty_name", "", "caf=E9", "caf=E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTransferEncoding(c.body, c.encoding), c.expected) << c.name;
}

}  // namespace
}  // namespace fm
