// Outgoing messages are signed whatever their header and body hold, so the DKIM
// canonicaliser and the header walker must survive any bytes. The input's first byte
// chooses how the body is cut into blocks; the header ends at the first empty line. The
// canonical forms must not depend on the cut, and must have the shape a verifier will
// reproduce: one line break at the end, and (relaxed) no tabs or runs of blanks.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/dkim_canonical.h"

namespace {

std::string Canonical(std::string_view body, fm::DkimCanon canon, std::size_t piece) {
  std::string out;
  fm::DkimBodyCanonicalizer canonical(canon, [&out](std::string_view bytes) { out += bytes; });
  for (std::size_t at = 0; at < body.size(); at += piece) canonical.Add(body.substr(at, piece));
  canonical.Finish();
  return out;
}

bool EndsWithOneBreak(std::string_view text) {
  return text.ends_with("\r\n") && (text.size() == 2 || !text.ends_with("\r\n\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = std::min(input.find("\n\n"), input.find("\n\r\n"));
  split = split == std::string_view::npos ? input.size() : std::min(input.size(), split + 3);
  const std::string_view header = input.substr(0, split);
  const std::string_view body = input.substr(split);

  for (const fm::DkimCanon canon : {fm::DkimCanon::kSimple, fm::DkimCanon::kRelaxed}) {
    const fm::DkimSignedHeaders headers = fm::SelectSignedHeaders(header, canon);
    if (headers.names.empty() != headers.hash_input.empty()) std::abort();
    for (const std::string& name : headers.names)
      if (std::find(fm::kDkimSignedFields.begin(), fm::kDkimSignedFields.end(), name) ==
          fm::kDkimSignedFields.end())
        std::abort();

    const std::string whole = Canonical(body, canon, std::max<std::size_t>(body.size(), 1));
    if (Canonical(body, canon, piece) != whole) std::abort();
    if (whole.size() > 2 * body.size() + 2) std::abort();
    if (canon == fm::DkimCanon::kSimple) {
      if (!EndsWithOneBreak(whole)) std::abort();
      continue;
    }
    if (!whole.empty() && !EndsWithOneBreak(whole)) std::abort();
    for (const std::string_view text : {std::string_view(whole), std::string_view(headers.hash_input)}) {
      if (text.find('\t') != std::string_view::npos || text.find("  ") != std::string_view::npos ||
          text.find(" \r\n") != std::string_view::npos)
        std::abort();
    }
  }
  return 0;
}
