// Header text comes straight from the network, so every reader of it must survive any
// bytes. Besides not crashing, a few cheap consistency checks catch wrong offsets.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/header_fields.h"
#include "mime/html_text.h"
#include "mime/mail_dates.h"
#include "store/folder_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Field names taken from the input itself reach the interesting paths more often.
  std::string_view name = input.substr(0, input.find_first_of(":\r\n"));
  if (name.size() > 64) name = name.substr(0, 64);
  for (std::string_view field : {name, std::string_view("Content-Type"), std::string_view("Date")}) {
    std::string value;
    std::size_t start = 0, end = 0, from = 0;
    for (int count = 0; count < 8 && fm::GetHeader(input, field, value, &start, &end, from); ++count) {
      if (start < from || end <= start || end > input.size()) std::abort();
      from = end;
      std::string param;
      fm::GetParam(value, "name", param);
      fm::GetParam(value, "boundary", param);
      int64_t seconds = 0;
      std::string local;
      fm::ParseDate(value, seconds, &local);
      if (!local.empty() && local.size() != 14) std::abort();
    }
    std::string edited(input);
    std::size_t removed = fm::RemoveHeader(field, edited, true);
    if (removed > 0 && edited.size() >= input.size()) std::abort();
    fm::AddHeader("X-Fuzz", "1", edited);
  }

  std::string param;
  fm::GetParam(input, "filename", param);
  int64_t seconds = 0;
  fm::ParseDate(input, seconds);
  fm::HtmlToText(input);
  fm::UnescapeName(input);
  if (fm::UnescapeName(fm::EscapeName(input, ".-")) != input) std::abort();
  return 0;
}
