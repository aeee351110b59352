/*
 * Classifies a sender against one local recipient's personal settings, trying the trust sources
 * first, then the exclusive preference, then the account's and the domain's blocklists, so a
 * trusted sender is never reported as blocked or exclusive. PreferenceValue parses the
 * "preferences" text that the exclusive test reads.
 */
#include "antispam/recipient_sender_rule.h"

#include <memory>

#include "core/ip_list.h"
#include "core/text_util.h"
#include "smtp/recipient_policy.h"
#include "store/domain.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {

// Scans line by line, and the first line whose key before the first '=' or ':' matches, ignoring
// case and surrounding blanks, wins. For example, "AntiSpam : exclusive\r" with key "antispam"
// gives "exclusive".
std::string PreferenceValue(std::string_view preferences, std::string_view key) {
  while (!preferences.empty()) {
    const std::size_t end = preferences.find('\n');
    const std::string_view line = preferences.substr(0, end);
    // When no newline remains, the rest is the last line and the view is emptied, which ends the
    // loop.
    preferences = end == std::string_view::npos ? std::string_view() : preferences.substr(end + 1);
    const std::size_t separator = line.find_first_of("=:");
    if (separator != std::string_view::npos && EqualsIgnoreCase(TrimView(line.substr(0, separator)), key))
      return std::string(TrimView(line.substr(separator + 1), " \t\r"));
  }
  return {};
}

RecipientSenderRule JudgeRecipientSender(CStore& store, std::string_view recipient, std::string_view sender,
                                         const std::function<bool(std::string_view, std::string_view)>& in_auto_safe_list) {
  const std::unique_ptr<CUser> user = CUser::Open(store, recipient);
  // With no account, or with an alias, no personal rule applies.
  if (!user || user->get_IsAlias() != 0) return RecipientSenderRule::kNone;
  CPersonalConfig& settings = user->get_Config();
  if (MatchIPList(sender, settings.Get("safelist"), false) != 0 || ContactsHold(settings.Get("contacts"), sender) ||
      in_auto_safe_list(recipient, sender))
    return RecipientSenderRule::kTrusted;
  // This is tested only after the trust sources, so a sender the recipient trusts still gets
  // kTrusted on an exclusive account.
  if (FindIgnoreCase(PreferenceValue(settings.Get("preferences"), "antispam"), "exclusive") != std::string::npos)
    return RecipientSenderRule::kExclusive;
  if (MatchIPList(sender, settings.Get("blocklist"), false) != 0) return RecipientSenderRule::kUserBlocked;
  const std::size_t at = recipient.rfind('@');
  if (at != std::string_view::npos) {
    // The domain's blocklist is asked only when the recipient has an '@', and the last '@' splits
    // off the domain.
    if (auto domain = CDomain::Open(store, recipient.substr(at + 1));
        domain && MatchIPList(sender, domain->get_Config().Get("blocklist"), false) != 0)
      return RecipientSenderRule::kDomainBlocked;
  }
  return RecipientSenderRule::kNone;
}

}  // namespace fm
