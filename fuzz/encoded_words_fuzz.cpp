// Header values and bodies come straight from other mail systems: every decoder must take
// any bytes without a crash or runaway output, and words the server writes itself must
// decode back to exactly the text that went in.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/charsets.h"
#include "mime/encoded_words.h"
#include "mime/mime_codecs.h"

namespace {

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    uint32_t code = c;
    if (c >= 0x80) {
      if (c >= 0xC2 && c <= 0xDF) length = 2, code = c & 0x1F;
      else if (c >= 0xE0 && c <= 0xEF) length = 3, code = c & 0x0F;
      else if (c >= 0xF0 && c <= 0xF4) length = 4, code = c & 0x07;
      else return false;
      if (i + length > text.size()) return false;
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
      }
      if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
          (code >= 0xD800 && code <= 0xDFFF))
        return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Growth bound: decoding never yields much more than its input (a charset conversion
  // at most a few bytes per byte, and an untouched word is copied once).
  const std::size_t bound = size * 8 + 64;

  if (fm::DecodeWords(bytes).size() > bound) std::abort();
  if (fm::DecodeQuotedPrintable(bytes).size() > size) std::abort();
  std::string out;
  fm::DecodeBase64(bytes, out);
  if (out.size() > size) std::abort();
  fm::DecodeUuencode(bytes, out);
  if (out.size() > size) std::abort();
  fm::ConvertToUtf8(bytes, "iso-2022-jp", out);
  if (out.size() > bound) std::abort();

  // What the encoders write must decode back exactly.
  std::string decoded;
  if (!fm::DecodeBase64(fm::EncodeBase64(bytes), decoded) || decoded != bytes) std::abort();
  if (fm::DecodeQuotedPrintable(fm::EncodeQuotedPrintable(bytes)) != bytes) std::abort();
  if (IsValidUtf8(bytes)) {
    if (fm::DecodeWords(fm::EncodeWord(bytes, "utf-8")) != bytes) std::abort();
    if (fm::DecodeWords(fm::EncodeWord(bytes, "GB18030")) != bytes) std::abort();
  }
  return 0;
}
