#pragma once
// Attachment blocking at the end of DATA: attachment names against the blocked
// extensions of "avd/att", then (for messages up to max("avd/safesize", 5120) KB) the
// names inside zip archives and encoded containers against "avd/zip" and "avd/zipex".
// "avd/novirus" names let a message through whatever else it carries.
//
// Thread-safety: reads the configuration store only; any thread may call it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

class CConfig;

struct AttachmentFacts {
  bool authenticated = false;
  std::string_view sender;
  const std::vector<std::string>* recipients = nullptr;
  std::uint64_t size = 0;  // the message's size in bytes
};

// Whether the check runs at all for this sender and these recipients.
bool AttachmentCheckApplies(const CConfig& config, const AttachmentFacts& facts);

// The blocked name ("too lange attachment file name" for an over-long one, archive and
// inner name joined by ":" for a name inside an archive), or nullopt when the message
// passes. Does not look at AttachmentCheckApplies.
std::optional<std::string> FindBlockedAttachment(const CConfig& config, std::string_view message,
                                                 std::uint64_t size);

}  // namespace fm
