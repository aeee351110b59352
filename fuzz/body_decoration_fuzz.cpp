// Decorating runs on mail passing through the server, so it must survive any bytes. It
// promises to change nothing but text parts: a message it refuses comes back untouched,
// and a decorated one keeps the part layout the store records and, when it is a
// multipart, its top header.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/body_decoration.h"
#include "mime/mime_structure.h"
#include "mime/stored_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks ASCII or UTF-8 texts, so that both the path taking the texts as
  // they are and the one converting the body get reached.
  const bool utf8 = size > 0 && (data[0] & 1) != 0;
  fm::BodyDecoration decoration;
  decoration.text_header = "Top\n";
  decoration.text_footer = utf8 ? "-- \n\xC3\xA9t\xC3\xA9" : "-- \r\nfooter";
  decoration.html_header = "<p>top</p>";
  decoration.html_footer = utf8 ? "<p>\xC3\xA9t\xC3\xA9</p>" : "<p>footer</p>";

  std::string message(input);
  if (!fm::DecorateBody(message, decoration)) {
    if (message != input) std::abort();
    return 0;
  }
  const fm::MimeStructure before = fm::ParseMimeStructure(input);
  const fm::MimeStructure after = fm::ParseMimeStructure(message);
  if (after.leaves.size() != before.leaves.size() || after.alternative != before.alternative) std::abort();
  if (before.leaves.front().offset > 0) {  // a multipart: its own header is never edited
    const std::size_t header = fm::HeaderBlockSize(input);
    if (std::string_view(message).substr(0, header) != input.substr(0, header)) std::abort();
  }
  return 0;
}
