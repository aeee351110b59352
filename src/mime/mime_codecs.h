#pragma once
// Content-transfer codecs for message bodies and header words: base64, quoted-printable
// and uuencode. Decoders are lenient because mail from the outside is often damaged; they
// never fail hard, they keep what they can and say whether the input was clean.

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

// Line length mail bodies use for base64 and quoted-printable (RFC 2045 caps lines at 76).
inline constexpr std::size_t kMimeLineLength = 76;

// Base64 with the RFC 2045 alphabet and "=" padding. A CR LF follows every `line_length`
// output characters (none after the last line); 0 writes one unbroken line.
std::string EncodeBase64(std::string_view bytes, std::size_t line_length = kMimeLineLength);

// Decodes base64 into `out` (replaced). Whitespace and bytes outside the alphabet are
// skipped and decoding stops at the first "="; a last group of two or three characters
// still yields its one or two bytes. `out` always holds what could be decoded. Returns
// true when the text was clean base64: only alphabet characters, whitespace and padding
// at the end, and no lone character left over that cannot form a byte. Empty text is
// clean.
bool DecodeBase64(std::string_view text, std::string& out);

// Quoted-printable (RFC 2045). CR LF in the input is a line break and stays one; every
// other byte outside "!".."~" (except "=") and blanks or tabs in front of a line break or
// at the end are written "=XX" in upper-case hex, so the decoder gives back the exact
// bytes. Lines are kept within 76 characters with "=" soft breaks.
std::string EncodeQuotedPrintable(std::string_view bytes);

// Undoes quoted-printable: "=XX" (hex in either case) is the byte, "=" at the end of a
// line (blanks allowed in between) joins the lines, and any other "=" is kept as it is.
std::string DecodeQuotedPrintable(std::string_view text);

// Decodes the first uuencoded block: a line "begin <mode> <name>", data lines, and a
// line "end" (or a zero-length data line). Returns false, `out` emptied, when there is no
// "begin" line; a block cut short keeps what was decoded.
bool DecodeUuencode(std::string_view text, std::string& out);

// Decodes a body by its Content-Transfer-Encoding name (case-insensitive, blanks
// ignored): "base64", "quoted-printable", and "uuencode", "x-uue", "x-uuencode", "uue".
// Other names (7bit, 8bit, binary, empty) and uuencoded text without a block come back
// unchanged.
std::string DecodeTransferEncoding(std::string_view body, std::string_view encoding);

// Whether DecodeTransferEncoding may change a body of this encoding; false for the names
// whose bodies it hands back as they are, so a caller can use the body in place.
bool TransferEncodingDecodes(std::string_view encoding);

}  // namespace fm
