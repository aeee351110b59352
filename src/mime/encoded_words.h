#pragma once
// RFC 2047 encoded words in header values ("=?charset?B?...?=" and "=?charset?Q?...?="):
// decoding to UTF-8 for display, searching and rules, and encoding for headers the
// server writes itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

// Encoded words decoded per call; the rest of a longer value is copied as it is, which
// bounds the work a hostile header can cause.
inline constexpr std::size_t kMaxEncodedWordsPerCall = 1000;
// Longest charset name and encoded text accepted inside one word (RFC 2047 allows 75
// characters for a whole word; real mail breaks that, so this is generous).
inline constexpr std::size_t kMaxEncodedWordCharset = 64;
inline constexpr std::size_t kMaxEncodedWordText = 4096;
// Longest word EncodeWord writes, "=?" to "?=" included.
inline constexpr std::size_t kMaxEncodedWordLength = 75;

// Decodes the encoded words of a header value into UTF-8; the text around them is kept.
// B and Q are accepted in either case; in Q, "_" is a blank and "=XX" a byte. Whitespace
// between two encoded words is dropped, and adjacent words in one charset are decoded
// together, so a character split across words survives. A charset "name*language"
// (RFC 2231) uses the name. A charset that neither the table nor the platform knows is
// taken as UTF-8 when its bytes are valid UTF-8; otherwise, and for anything that does
// not parse as a word (no "?=", an encoding letter other than B or Q, a line break
// inside), the original text is kept.
std::string DecodeWords(std::string_view text);

// Encodes UTF-8 text for a header. Text made only of letters, digits and
// " !@.,;-_?:" is returned unchanged; anything else becomes "=?charset?B?...?=" words of
// at most 75 characters each, joined by CR LF and a tab (a header folding), split only
// between characters. The text is converted to `charset` first; when the platform cannot
// produce that charset, the words carry the UTF-8 bytes labelled "utf-8".
std::string EncodeWord(std::string_view text, std::string_view charset);

}  // namespace fm
