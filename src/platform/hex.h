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

}  // namespace fm::platform
