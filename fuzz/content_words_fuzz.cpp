// The content tests read outside text: the message header (well-formedness), the body
// (number normalisation, word lists) and the text parts of a MIME structure. The input is
// split at the first NUL into a word-list entry (which may be a "{$r:...}" expression an
// administrator wrote) and a message; matching runs under PCRE2's limits and never fails hard.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "antispam/content_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view entry = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  const std::string_view message = split == std::string_view::npos ? input : input.substr(split + 1);
  fm::HeaderWellFormed(message);
  const std::string body = fm::MessageBodyText(message);
  const std::string digits = fm::NormaliseNumbers(body);
  if (digits.size() > body.size()) std::abort();
  // The search through the body must agree with a search of its normalised copy.
  const std::string wanted = fm::NormaliseNumbers(entry);
  if (fm::ContainsNumber(body, wanted) != (!wanted.empty() && digits.find(wanted) != std::string::npos))
    std::abort();
  fm::WordEntryMatches(entry, body);
  return 0;
}
