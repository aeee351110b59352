// The end-of-data checks read whatever a client sent after DATA, so they must survive any
// bytes. The scrub patches the queue file in place and must never change its size; the
// line-end repair must leave no bare CR or LF behind and must be idempotent, or a second
// pass over a repaired file would change it again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/data_checks.h"

namespace {

bool HasBareCrOrLf(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return true;
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const fm::HeaderPart part = fm::FindHeaderPart(input);
  if (part.size > input.size()) std::abort();
  if (!part.has_empty_line && part.size != input.size()) std::abort();
  const std::vector<std::string> recipients = {"a@example.com", std::string(input.substr(0, 40))};
  const auto reply = fm::CheckHeaderRules(input, size * 4096, recipients, size % 2 == 0);
  if (reply && (reply->size() < 6 || reply->compare(reply->size() - 2, 2, "\r\n") != 0)) std::abort();

  std::string scrubbed(input);
  const std::size_t changed = fm::ScrubInternalHeaders(scrubbed, size % 3 == 0, size % 5 == 0);
  if (scrubbed.size() != input.size()) std::abort();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < size; ++i) differing += scrubbed[i] != input[i] ? 1 : 0;
  if (differing != changed) std::abort();  // one byte per neutralised line
  // A second pass finds nothing new: neutralised names no longer match, and the lines
  // kept (the server's own X-FMS-Auth-User, X-Approve-Status) are kept again.
  std::string again = scrubbed;
  if (fm::ScrubInternalHeaders(again, size % 3 == 0, size % 5 == 0) != 0 && changed == 0 && size % 3 != 0)
    std::abort();
  if (again != scrubbed) std::abort();

  std::string normalised(input);
  const bool repaired = fm::NormaliseLineEnds(normalised);
  if (repaired != HasBareCrOrLf(input)) std::abort();
  if (!repaired && normalised != input) std::abort();
  if (HasBareCrOrLf(normalised)) std::abort();
  std::string twice = normalised;
  if (fm::NormaliseLineEnds(twice) || twice != normalised) std::abort();

  fm::BareLineEndScanner scanner;
  scanner.Feed(input.substr(0, size / 2));
  scanner.Feed(input.substr(size / 2));
  // The scanner leaves only a final CR unjudged; the repair drops that one too.
  if (scanner.seen() && !repaired) std::abort();

  const std::string_view ip = input.substr(0, input.find_first_of(",\n"));
  fm::SubjectTagFor(input, ip.substr(0, 45));
  std::string tagged(input.substr(0, 4096));
  fm::InsertSubjectTag(tagged, input.substr(0, 64));
  return 0;
}
