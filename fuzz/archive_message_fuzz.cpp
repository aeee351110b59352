// A received message as the archive reads it: identity, row values and owners. Whatever
// the message, the text values are valid UTF-8 without NUL bytes within their widths, and
// the identity is 40 hexadecimal characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "integrations/archive_message.h"

namespace {

bool ValidText(const std::string& text, std::size_t characters) {
  return text.find('\0') == std::string::npos && fm::ArchiveText(text, characters) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  const fm::ArchiveRecord record = fm::MakeArchiveRecord(message);
  if (record.identity.size() != 40 || record.identity.find_first_not_of("0123456789abcdef") != std::string::npos)
    std::abort();
  if (!ValidText(record.subject, fm::kArchiveSubjectWidth) || !ValidText(record.sender, fm::kArchiveAddressWidth) ||
      !ValidText(record.source_ip, fm::kArchiveIpWidth) || !ValidText(record.auth_user, fm::kArchiveAddressWidth) ||
      !ValidText(record.headers, record.headers.size()) || !ValidText(record.body_text, record.body_text.size()))
    std::abort();
  const auto owners = fm::ArchiveOwners(message);
  if (owners.size() > fm::kMaxArchiveOwners) std::abort();
  for (const auto& [user, domain] : owners)
    if (user.empty() || domain.empty() || !ValidText(user, fm::kArchiveAddressWidth) ||
        !ValidText(domain, fm::kArchiveAddressWidth))
      std::abort();
  return 0;
}
