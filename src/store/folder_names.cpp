/*
 * Keeps ASCII letters, digits and the chosen extra characters, writes every other byte as a
 * percent sign and two lower-case hex digits, and leaves unescaping to the platform decoder.
 */
#include "store/folder_names.h"

#include "platform/hex.h"


namespace fm {

namespace {

bool IsPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}


}  // namespace

std::string EscapeName(std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (extra.find('%') != std::string_view::npos) extra = {};
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (IsPlain(byte) || extra.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High nibble first, so a space (0x20) becomes "%20".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::string UnescapeName(std::string_view text) { return platform::DecodePercentEscapes(text); }

}  // namespace fm
