#pragma once
// Hexadecimal text for raw bytes (digests, random tokens) and back.

#include <string>
#include <string_view>

namespace fm::platform {

// Two digits per byte, "0123456789abcdef" / "0123456789ABCDEF".
std::string HexLower(std::string_view bytes);
std::string HexUpper(std::string_view bytes);

// Decodes hex digits of either case into bytes. Returns false, with `out` empty, for an
// odd number of digits or any character that is not a hex digit (no whitespace, no "0x").
// An empty input is valid and gives an empty result.
bool FromHex(std::string_view hex, std::string& out);

// The value of one hex digit of either case, or -1.
int HexDigitValue(char c);

// "%XX" escapes (either case) to the bytes they stand for; a "%" not followed by two hex
// digits stays as written. Used by folder-name unescaping and RFC 2231 parameter values.
std::string DecodePercentEscapes(std::string_view text);

}  // namespace fm::platform
