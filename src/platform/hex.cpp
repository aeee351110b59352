/*
 * Converts bytes to two hex digits each and back, and decodes percent escapes; both decoders parse
 * digits through HexDigitValue.
 */
#include "platform/hex.h"

namespace fm::platform {

namespace {

std::string Encode(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // The high nibble comes first, so byte 0xA7 gives "a7" with the lower-case table.
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}


}  // namespace

std::string HexLower(std::string_view bytes) { return Encode(bytes, "0123456789abcdef"); }

std::string HexUpper(std::string_view bytes) { return Encode(bytes, "0123456789ABCDEF"); }

bool FromHex(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  // Digits are read in pairs, high then low; a bad pair empties out so no partial result is left.
  for (size_t k = 0; k < hex.size(); k += 2) {
    int high = HexDigitValue(hex[k]);
    int low = HexDigitValue(hex[k + 1]);
    if (high < 0 || low < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodePercentEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The i + 2 < size test ensures both digits exist: in "a%4" the "%" stays as text, while "%41"
    // becomes 'A' and its two digits are skipped.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace fm::platform
