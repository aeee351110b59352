#include "smtp/recipient_check.h"

#include <memory>

#include "core/config.h"
#include "core/ip_list.h"
#include "core/pattern_match.h"
#include "core/text_util.h"
#include "smtp/smtp_address.h"
#include "smtp/smtp_checks.h"
#include "store/domain.h"
#include "store/mailbox_quota.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {

namespace {

// Domain flag: an alias domain whose option names the real domain its users live in.
constexpr uint32_t kDomainAliasOfRealDomain = 0x1;
// User flags.
constexpr uint32_t kUserAuthSendersOnly = 0x8;   // on an alias: only logged-in senders
constexpr uint32_t kUserMembersOnly = 0x20;      // on an alias: only its members may write
constexpr uint32_t kUserNoOutsideMail = 0x4000;  // a mailbox that receives only internal mail

// The mailbox size is compared with a margin, so that a mailbox just under its limit
// refuses before the next message pushes it well over.
constexpr uint32_t kQuotaMarginKb = 10;
constexpr uint32_t kQuotaMarginViaAliasDomainKb = 5;

RecipientVerdict Accept() { return RecipientVerdict{true, true, false, {}}; }
RecipientVerdict Refuse(std::string_view text) {
  return RecipientVerdict{false, true, false, std::string(text)};
}

std::string_view LocalPartOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

// Accounts reached through an alias domain of their real domain are checked the same way
// with three differences: a smaller quota margin, another wording for the logged-in-only
// alias, and a full mailbox asks the spam manager to empty its Junk folder, which is
// where the space of such mailboxes usually goes.
struct MailboxRules {
  uint32_t quota_margin_kb = kQuotaMarginKb;
  std::string_view alias_needs_auth_reply = rcpt_reply::kAliasNeedsAuth;
  bool clear_junk_when_full = false;
};

bool IsAliasMember(CUser& alias, std::string_view sender) {
  std::string members;
  if (sender.empty() || !alias.get_AliasText(members)) return false;
  std::string_view rest = members;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = TrimView(rest.substr(0, end));
    if (EqualsIgnoreCase(line, sender)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool MailboxFull(CUser& user, const CDomain& domain, const SmtpEnvelope& envelope, const MailboxRules& rules,
                 PolicyEnv& env) {
  const uint32_t limit = QuotaLimitKb(user, domain);
  if (limit == 0) return false;
  const std::string folder = user.MailboxFolder();
  if (folder.empty()) return false;  // a redirected folder that cannot be reached: delivery reports it
  CMBXCollection mailboxes(folder, env.mail_store);
  if (static_cast<uint64_t>(mailboxes.get_TotalSize()) + rules.quota_margin_kb <= limit) return false;
  WriteQuotaNotice(mailboxes, env.config, user.get_Name() + "@" + domain.get_Name(), "Sender: " + envelope.sender);
  if (rules.clear_junk_when_full)
    env.checks.QueueSpamTask("command:clearjunk\r\nuser:" + user.get_Name() + "@" + domain.get_Name());
  return true;
}

// The account checks for `address` in the non-alias domain `domain`.
RecipientVerdict CheckMailbox(std::string_view address, const CDomain& domain, const SmtpClient& client,
                              const SmtpEnvelope& envelope, const MailboxRules& rules, PolicyEnv& env) {
  const bool catch_all = !TrimView(domain.get_Option()).empty();
  auto user = CUser::Open(PolicyStore(env), domain.get_Name(), LocalPartOf(address));
  if (!user) return catch_all ? Accept() : Refuse(rcpt_reply::kNoSuchUser);
  if (user->get_IsEnabled() == 0) return Refuse(rcpt_reply::kUserDisabled);

  if (user->get_IsAlias() == 0) {
    if ((user->get_Flags() & kUserNoOutsideMail) != 0 &&
        !(client.authenticated && EqualsIgnoreCase(DomainOf(client.auth_user), domain.get_Name()))) {
      return Refuse(env.config.GetInt("smtpd/return421") > 0 ? rcpt_reply::kNoExternalMailTemporarily
                                                             : rcpt_reply::kNoExternalMail);
    }
    if (MailboxFull(*user, domain, envelope, rules, env)) return Refuse(rcpt_reply::kMailboxFull);
    return Accept();
  }

  // An alias may name senders that always pass; the membership rules below apply only to
  // everyone else.
  if (MatchIPList(envelope.sender, user->get_Config().Get("allowedsender"), false) != 0) return Accept();
  if ((user->get_Flags() & kUserAuthSendersOnly) != 0) {
    if (!client.authenticated) return Refuse(rules.alias_needs_auth_reply);
  } else if ((user->get_Flags() & kUserMembersOnly) != 0 && !IsAliasMember(*user, envelope.sender)) {
    return Refuse(rcpt_reply::kAliasMembersOnly);
  }
  return Accept();
}

RecipientVerdict CheckAliasDomain(std::string_view address, CDomain& domain, const SmtpClient& client,
                                  SmtpEnvelope& envelope, PolicyEnv& env) {
  if (!AliasDomainListPasses(domain.get_Config().Get("addrlist"), address))
    return Refuse(rcpt_reply::kNoSuchUser);
  if ((domain.get_Flags() & kDomainAliasOfRealDomain) == 0) {
    // The alias domain forwards elsewhere (delivery resolves where), so the message
    // cannot stay in the local queues.
    envelope.all_local = false;
    return Accept();
  }

  const std::string real_name = Trim(domain.get_Option());
  if (real_name.empty()) return Refuse(rcpt_reply::kNoForwardDomain);
  const std::string real_address = std::string(LocalPartOf(address)) + "@" + real_name;
  auto real = CDomain::Open(PolicyStore(env), real_name);
  if (!real) return Refuse(rcpt_reply::kNoForwardDomain);
  if (real->get_IsEnabled() == 0) return Refuse(rcpt_reply::kDomainDisabled);
  if (real->get_IsAlias() != 0) {
    return AliasDomainListPasses(real->get_Config().Get("addrlist"), real_address)
               ? Accept()
               : Refuse(rcpt_reply::kNoSuchUser);
  }
  MailboxRules rules;
  rules.quota_margin_kb = kQuotaMarginViaAliasDomainKb;
  rules.alias_needs_auth_reply = rcpt_reply::kAliasDomainAliasNeedsAuth;
  rules.clear_junk_when_full = true;
  return CheckMailbox(real_address, *real, client, envelope, rules, env);
}

RecipientVerdict CheckLocalDomain(std::string_view address, CDomain& domain, const SmtpClient& client,
                                  SmtpEnvelope& envelope, PolicyEnv& env) {
  if (domain.get_IsEnabled() == 0) return Refuse(rcpt_reply::kDomainDisabled);
  if ((domain.get_Flags() & kDomainRequireTls) != 0 && !client.tls_active)
    return Refuse(rcpt_reply::kDomainRequiresTls);
  if (domain.get_IsAlias() != 0) return CheckAliasDomain(address, domain, client, envelope, env);
  return CheckMailbox(address, domain, client, envelope, MailboxRules{}, env);
}

// The confirmation and report addresses of the anti-spam, antivirus and mailing-list
// services: they have no accounts but must reach the server.
bool IsServiceAddress(std::string_view address, const CConfig& config) {
  return (StartsWithIgnoreCase(address, "avdconfirm.") && config.GetInt("avs/enabled") > 0) ||
         (StartsWithIgnoreCase(address, "postmaster-antivirus@") && config.GetInt("avd/enabled") > 0) ||
         (StartsWithIgnoreCase(address, "lstconfirm.") && config.GetInt("listd/enabled") > 0);
}

}  // namespace

bool AliasDomainListPasses(std::string_view addrlist, std::string_view address) {
  if (addrlist.empty() || (addrlist.front() != '1' && addrlist.front() != '0')) return true;
  const std::size_t first_newline = addrlist.find('\n');
  if (first_newline == std::string_view::npos) return true;
  const bool listed_pass = addrlist.front() == '1';

  const std::string_view domain = DomainOf(address);
  bool listed = false;
  std::string_view rest = addrlist.substr(first_newline + 1);
  while (!rest.empty() && !listed) {
    const std::size_t end = rest.find('\n');
    const std::string_view entry = TrimView(rest.substr(0, end));
    if (!entry.empty()) {
      listed = entry.find('@') == std::string_view::npos
                   ? WildcardMatch(std::string(entry) + "@" + std::string(domain), address)
                   : WildcardMatch(entry, address);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return listed == listed_pass;
}

RecipientVerdict CheckRecipient(std::string_view address, const SmtpClient& client, SmtpEnvelope& envelope,
                                PolicyEnv& env) {
  const std::string_view domain_name = DomainOf(address);
  RecipientVerdict verdict{false, false, false, {}};

  if (auto domain = CDomain::Open(PolicyStore(env), domain_name)) {
    verdict = CheckLocalDomain(address, *domain, client, envelope, env);
    verdict.local = true;
    if (!verdict.accepted && IsServiceAddress(address, env.config)) verdict = Accept();
    if (!verdict.accepted) {
      verdict.counts_error = true;
      return verdict;
    }
  }

  if (!client.may_send_outside && !EqualsIgnoreCase(domain_name, DomainOf(client.auth_user))) {
    RecipientVerdict refused = Refuse(rcpt_reply::kNoSendOutside);
    refused.counts_error = true;
    return refused;
  }
  if (verdict.local) return verdict;

  envelope.all_local = false;
  if (client.authenticated && env.config.GetInt("smtpd/relay/authentication") > 0)
    return RecipientVerdict{true, false, false, {}};
  if (client.relay_allowed) return RecipientVerdict{true, false, false, {}};
  return RecipientVerdict{false, false, true, std::string(rcpt_reply::kRelayDenied)};
}

}  // namespace fm
