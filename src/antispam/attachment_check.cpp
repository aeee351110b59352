/*
 * Decides whether a message gets the attachment check and, if so, returns the name that blocks it.
 * AttachmentCheckApplies looks at the switch, authenticated senders, trusted senders and recipient
 * domains. FindBlockedAttachment first checks the attachment names. Only when the message is no
 * larger than the inspection limit does it look at names inside archives. Settings are read from
 * CConfig on every call.
 */
#include "antispam/attachment_check.h"

#include <algorithm>

#include "antispam/message_attachments.h"
#include "core/config.h"
#include "core/pattern_match.h"
#include "core/text_util.h"

namespace fm {
namespace {

constexpr std::size_t kDefaultMaxName = 255;
constexpr std::uint64_t kMinInspectKb = 5120;
constexpr int kMaxCoveredRecipients = 10;

// The extension of `name` with its dot ("" when it has no dot).
std::string_view Extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Whether the extension of `name` equals (without regard to case) an entry of `list`,
// entries separated by "," or ";" and trimmed.
bool ExtensionListed(std::string_view list, std::string_view name) {
  const std::string_view extension = Extension(name);
  if (extension.empty()) return false;
  // `<=` lets a final entry without a separator be read. An empty list runs once, finds an empty
  // entry and stops.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t stop = list.find_first_of(",;", start);
    if (stop == std::string_view::npos) stop = list.size();
    const std::string_view entry = TrimView(list.substr(start, stop - start));
    if (!entry.empty() && EqualsIgnoreCase(entry, extension)) return true;
    start = stop + 1;
  }
  return false;
}

// A name whose extension starts with white space hides its real type behind blanks.
bool BlankAfterDot(std::string_view name) {
  const std::string_view extension = Extension(name);
  // "invoice. exe" has the extension ". exe", and its blank after the dot marks it as blocked.
  return extension.size() > 1 && std::string_view(" \t\r\n\v\f").find(extension[1]) != std::string_view::npos;
}

std::string DomainPart(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return std::string(at == std::string_view::npos ? std::string_view() : address.substr(at + 1));
}

}  // namespace

bool AttachmentCheckApplies(const CConfig& config, const AttachmentFacts& facts) {
  if (config.GetInt("avd/enabled") == 0) return false;
  // Any value of 1 or more exempts authenticated senders.
  if (config.GetInt("avd/trustauthuser") >= 1 && facts.authenticated) return false;
  if (MatchAnyPattern(config.GetString("_avd_trustedfrom"), facts.sender)) return false;
  const std::string disabled = config.GetString("_avd_disableddomains");
  // With no disabled domains, or with no recipient list given, the check applies.
  if (TrimView(disabled).empty() || facts.recipients == nullptr) return true;
  int covered = 0;
  for (const std::string& recipient : *facts.recipients) {
    if (!MatchAnyPattern(disabled, DomainPart(recipient))) return true;
    // One recipient outside the disabled domains is enough to apply the check. If the first 11
    // recipients are all inside them, the check is skipped without looking further, and an empty
    // list also skips it.
    if (++covered > kMaxCoveredRecipients) return false;
  }
  return false;
}

std::optional<std::string> FindBlockedAttachment(const CConfig& config, std::string_view message,
                                                 std::uint64_t size) {
  const std::vector<MessageAttachment> attachments = ListAttachments(message);
  const int configured = config.GetInt("avd/maxattname");
  // Zero or a negative setting falls back to 255. A name of 255 or more bytes blocks the message.
  const std::size_t max_name = configured < 1 ? kDefaultMaxName : static_cast<std::size_t>(configured);
  const std::string blocked = config.GetString("avd/att");
  const std::string never = config.GetString("avd/novirus");
  for (const MessageAttachment& attachment : attachments) {
    if (attachment.name.size() >= max_name) return std::string("too lange attachment file name");
    // A name matching "avd/novirus" ends the whole check with no block, so later attachments and
    // archive contents are not examined.
    if (MatchAnyPattern(never, attachment.name)) return std::nullopt;
    if (BlankAfterDot(attachment.name) || ExtensionListed(blocked, attachment.name)) return attachment.name;
  }

  const std::uint64_t limit_kb =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(config.GetInt("avd/safesize"), 0)), kMinInspectKb);
  if (size > limit_kb * 1024) return std::nullopt;
  const std::string inner_blocked = config.GetString("avd/zip");
  const std::string inner_names = config.GetString("avd/zipex");
  for (const MessageAttachment& attachment : attachments) {
    for (const std::string& inner : InnerNames(attachment)) {
      // Archives keep folder paths; the blocked names are file names.
      const std::string_view base = std::string_view(inner).substr(inner.find_last_of("/\\") + 1);
      if (ExtensionListed(inner_blocked, base) || MatchAnyPattern(inner_names, base))
        return attachment.name + ":" + inner;
    }
  }
  return std::nullopt;
}

}  // namespace fm
