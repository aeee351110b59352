/*
 * Tests DecodeWords and EncodeWord, which turn header encoded words into UTF-8 text and back. The
 * decode table fixes the joining rules. Whitespace between two adjacent encoded words is dropped,
 * whitespace next to plain text is kept, and a malformed word is copied through literally. Short
 * encodings are compared exactly. Long ones are checked for folding shape and then decoded again
 * to make sure they round-trip.
 */
#include "mime/encoded_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

struct DecodeCase {
  std::string name;
  std::string text;
  std::string expected;
};

// split_utf8_sequence shows that the bytes of neighbouring words are joined before charset
// conversion, so a sequence split across words survives. An unknown charset is accepted only when
// its bytes form valid UTF-8; otherwise the whole word stays as written. broken_then_good shows
// that scanning resumes after a failed marker. A bad Q escape is kept literally rather than
// rejecting the word.
TEST(EncodedWordDecodeTest, Table) {
  const std::vector<DecodeCase> cases = {
      {"plain", "Hello world", "Hello world"},
      {"single_q", "=?ISO-8859-1?Q?a?=", "a"},
      {"adjacent_words_join", "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
      {"folded_words_join", "=?ISO-8859-1?Q?a?=\r\n\t=?ISO-8859-1?Q?b?=", "ab"},
      {"text_after_keeps_space", "=?ISO-8859-1?Q?a?= b", "a b"},
      {"text_before_keeps_space", "a =?ISO-8859-1?Q?b?=", "a b"},
      {"underscore_is_space", "=?ISO-8859-1?Q?a_b?=", "a b"},
      {"encoded_space_kept", "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?_b?=", "a b"},
      {"us_ascii", "=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"latin1_q", "=?ISO-8859-1?Q?Andr=E9?= Pirard", "Andr\xC3\xA9 Pirard"},
      {"lower_case_letters", "=?iso-8859-1?q?caf=e9?=", "caf\xC3\xA9"},
      {"b_encoding", "=?utf-8?B?w6k=?=", "\xC3\xA9"},
      {"b_lower_case", "=?UTF-8?b?w6k=?=", "\xC3\xA9"},
      {"mixed_charsets", "=?ISO-8859-1?Q?=E9?= =?KOI8-R?Q?=F0?=", "\xC3\xA9\xD0\x9F"},
      {"split_utf8_sequence", "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=", "\xC3\xA9"},
      {"language_suffix", "=?ISO-8859-1*fr?Q?=E9?=", "\xC3\xA9"},
      {"inside_text", "Re: [=?utf-8?Q?x?=] y", "Re: [x] y"},
      {"empty_encoded_text", "a =?utf-8?Q?" "?= b", "a  b"},
      {"no_close_left_alone", "=?utf-8?Q?abc", "=?utf-8?Q?abc"},
      {"bad_letter_left_alone", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"empty_charset_left_alone", "=??Q?abc?=", "=??Q?abc?="},
      {"line_break_inside_left_alone", "=?utf-8?Q?a\r\nb?=", "=?utf-8?Q?a\r\nb?="},
      {"broken_then_good", "=?x =?utf-8?Q?ok?=", "=?x ok"},
      {"broken_q_escape", "=?utf-8?Q?a=ZZ?=", "a=ZZ"},
      {"unknown_charset_utf8_bytes", "=?x-unknown?Q?=C3=A9?=", "\xC3\xA9"},
      {"unknown_charset_other_bytes", "=?x-unknown?Q?=E9?=", "=?x-unknown?Q?=E9?="},
      {"lone_marker", "a=?b", "a=?b"},
      {"dangling_markers", "=?=?=?", "=?=?=?"},
  };
  // In empty_encoded_text both spaces survive, because each one sits next to plain text rather
  // than between two encoded words.
  for (const auto& c : cases) EXPECT_EQ(DecodeWords(c.text), c.expected) << c.name;
}

// Once kMaxEncodedWordsPerCall words have been decoded, the rest of the text is copied verbatim.
// The fixture builds exactly that many words and then five more, which must come out still
// encoded. The commas separate the words, so no whitespace rule is involved.
TEST(EncodedWordDecodeTest, WordLimitCopiesTheRest) {
  const std::string word = "=?utf-8?Q?a?=,";
  std::string text, decoded_part, rest;
  for (std::size_t i = 0; i < kMaxEncodedWordsPerCall; ++i) {
    text += word;
    decoded_part += "a,";
  }
  for (int i = 0; i < 5; ++i) rest += word;
  EXPECT_EQ(DecodeWords(text + rest), decoded_part + rest);
}

struct EncodeCase {
  std::string name;
  std::string text;
  std::string charset;
  std::string expected;
};

// Printable ASCII without an equals sign passes through unchanged, while an equals sign forces
// encoding. These rows all come out B-encoded under the requested label. An unknown charset falls
// back to UTF-8 bytes labelled utf-8.
TEST(EncodedWordEncodeTest, Table) {
  const std::vector<EncodeCase> cases = {
      {"plain_unchanged", "Hello, world: ok? yes!", "utf-8", "Hello, world: ok? yes!"},
      {"empty_unchanged", "", "utf-8", ""},
      {"utf8", "caf\xC3\xA9", "utf-8", "=?utf-8?B?Y2Fmw6k=?="},
      {"equals_sign_encoded", "a=b", "utf-8", "=?utf-8?B?YT1i?="},
      {"converted_to_latin1", "caf\xC3\xA9", "iso-8859-1", "=?iso-8859-1?B?Y2Fm6Q==?="},
      {"unknown_charset_labelled_utf8", "caf\xC3\xA9", "x-unknown", "=?utf-8?B?Y2Fmw6k=?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeWord(c.text, c.charset), c.expected) << c.name;
}

// Every word within 75 characters, joined by a header folding.
void ExpectWellFormed(const std::string& encoded) {
  // start moves past each three-byte CR LF TAB fold. When no fold remains, substr with npos takes
  // the rest of the string and the loop ends.
  std::size_t start = 0;
  while (true) {
    const std::size_t fold = encoded.find("\r\n\t", start);
    const std::string word = encoded.substr(start, fold == std::string::npos ? std::string::npos : fold - start);
    EXPECT_LE(word.size(), kMaxEncodedWordLength) << word;
    EXPECT_EQ(word.substr(0, 2), "=?") << word;
    if (fold == std::string::npos) break;
    start = fold + 3;
  }
}

TEST(EncodedWordEncodeTest, LongTextsRoundTrip) {
  std::string mixed;
  // The repeated unit makes the text far longer than one word can hold, so a fold is required.
  for (int i = 0; i < 40; ++i) mixed += "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80 ";
  const std::vector<EncodeCase> cases = {
      {"long_utf8", mixed, "utf-8", ""},
      {"long_latin1", std::string(30, 'x') + std::string(60, ' ') + "\xC3\xA9\xC3\xA0", "iso-8859-1", ""},
      {"long_japanese", std::string(50 * 3, ' ').replace(0, 150, [] {
         // The lambda builds 50 pieces of 3 bytes, 150 bytes in all, which replace all 150 blanks
         // of the placeholder, so the case text is just those pieces.
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\xE6\x97\xA5";
         return s;
       }()), "iso-2022-jp", ""},
      {"long_gb18030", mixed, "GB18030", ""},
      {"long_utf7", mixed, "utf-7", ""},
  };
  // Each case must fold at least once, every piece must be a well-formed word, and the pieces must
  // decode back to the exact input. This holds only if splits fall on character boundaries that
  // the charset can decode word by word.
  for (const auto& c : cases) {
    const std::string encoded = EncodeWord(c.text, c.charset);
    EXPECT_NE(encoded.find("\r\n\t"), std::string::npos) << c.name;
    ExpectWellFormed(encoded);
    EXPECT_EQ(DecodeWords(encoded), c.text) << c.name;
  }
}

}  // namespace
}  // namespace fm
