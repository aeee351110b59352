/*
 * Decides RCPT TO in two stages: PrecheckRcpt refuses bad syntax and recipient overflow cheaply,
 * and CheckRcpt runs the full chain on the worker: sub-domain mapping, syntax, sender trust,
 * greylisting, the user traffic limit, CheckRecipient, then SPF and blocklists, and finally
 * recording the recipient. The envelope carries state across the RCPT commands of one transaction.
 * trusted, spf_done/spf_pass and rbl_checked/rbl_listed/rbl_server are set by the first recipient
 * that reaches them and reused by later ones. Most steps append trace text to envelope.notes.
 */
#include "smtp/recipient_policy.h"

#include <cctype>

#include "core/config.h"
#include "core/ip_list.h"
#include "core/pattern_match.h"
#include "core/text_util.h"
#include "smtp/smtp_address.h"
#include "smtp/smtp_checks.h"
#include "store/domain.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {

namespace {

// The result code SPF reports for a domain without a usable record.
constexpr int kSpfNone = 4;

// Characters that may continue an address; ContactsHold uses them to tell a whole address from one
// embedded in a longer one, so '@' counts as well.
bool IsAddressChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' || c == '+' ||
         c == '@';
}

// SPF once per transaction. A private client is the site's own machine: SPF has nothing to
// say about it.
void RunSpf(const SmtpClient& client, SmtpEnvelope& envelope, PolicyEnv& env) {
  // spf_done is set before the lookup, so a lookup that yields nothing is not retried for later
  // recipients of the same transaction.
  if (envelope.spf_done) return;
  envelope.spf_done = true;
  const std::string_view domain = DomainOf(envelope.sender);
  // A null sender has no domain, so its transaction gets no SPF note at all; only a private client
  // leaves "spf=localip".
  if (domain.empty() || client.private_client) {
    if (client.private_client) envelope.notes += "spf=localip;\r\n\t";
    return;
  }
  // With "avs/autospfmxa" above 0, CheckSpf may guess a policy for a domain that publishes none,
  // reported through used_fallback.
  const bool fallback_allowed = env.config.GetInt("avs/autospfmxa") > 0;
  const std::optional<SpfOutcome> outcome = env.checks.CheckSpf(domain, client.ip, fallback_allowed);
  if (!outcome) return;

  int result = outcome->result;
  std::string name = outcome->result_name;
  // The guessed "mx a ~all" policy may vouch for a sender but never condemn one: the
  // domain published nothing, so anything short of a pass counts as "none".
  if (outcome->used_fallback && result != 0) {
    // For example, a non-pass answer from the guessed policy produces notes starting "spf=none;
    // r=no; auto_mx_a", and spf_pass stays false.
    result = kSpfNone;
    name = "none";
  }
  envelope.notes += "spf=" + name;
  if (outcome->used_fallback) envelope.notes += "; r=no; auto_mx_a";
  if (!outcome->mechanism.empty()) envelope.notes += "; hit=" + outcome->mechanism;
  envelope.notes += ";\r\n\t";
  // Only result 0 counts as a pass. RunBlocklists hands this flag to CheckBlocklists, so RunSpf
  // has to run before it.
  envelope.spf_pass = result == 0;
}

// The blocklist verdict for this recipient; a refusal reply when the client is listed and
// the recipient's domain has not opted out.
std::optional<PolicyReply> RunBlocklists(std::string_view recipient, const SmtpClient& client,
                                         SmtpEnvelope& envelope, PolicyEnv& env) {
  const CConfig& config = env.config;
  // With blocklists off or a private client nothing is looked up; the private-client note is
  // written once per transaction through rbl_checked.
  if (config.GetInt("rbls/enabled") < 1 || client.private_client) {
    if (client.private_client && !envelope.rbl_checked) {
      envelope.rbl_checked = true;
      envelope.notes += "rblslocalip=true;\r\n\t";
    }
    return std::nullopt;
  }
  if (!envelope.rbl_checked) {
    envelope.rbl_checked = true;
    // A client on "_rbls_trustedip" is never looked up and counts as unlisted for the rest of the
    // transaction.
    if (MatchIPList(client.ip, config.GetString("_rbls_trustedip"), true) != 0) {
      envelope.rbl_listed = false;
      envelope.notes += "rbls_trust_ip=true;\r\n\t";
    } else {
      const RblOutcome outcome = env.checks.CheckBlocklists(client.ip, envelope.sender, envelope.spf_pass);
      envelope.notes += outcome.notes;
      envelope.rbl_listed = outcome.listed;
      envelope.rbl_server = outcome.server;
    }
  }
  if (!envelope.rbl_listed) return std::nullopt;

  // The opt-out is checked per recipient, by domain or by full address, so a listed client may be
  // refused for some recipients and accepted for others in the same transaction.
  const std::string disabled = config.GetString("_rbls_disableddomains");
  if (MatchIPList(DomainOf(recipient), disabled, false) != 0 ||
      MatchIPList(recipient, disabled, false) != 0) {
    envelope.notes += "rblsdisableddomain=true;\r\n\t";
    return std::nullopt;
  }
  return PolicyReply{BlocklistReply(client.ip, envelope.rbl_server, config.GetString("_rbls_info"))};
}

}  // namespace

std::string MapSubdomain(std::string_view address, std::string_view parents) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::string_view domain = address.substr(at + 1);
  std::string_view rest = parents;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view parent = TrimView(rest.substr(0, end));
    if (!parent.empty()) {
      if (EqualsIgnoreCase(domain, parent)) break;
      if (WildcardMatch("*." + std::string(parent), domain))
        return std::string(address.substr(0, at)) + "@" + std::string(parent);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(address);
}

bool ContactsHold(std::string_view contacts, std::string_view address) {
  if (address.empty()) return false;
  for (std::size_t at = FindIgnoreCase(contacts, address); at != std::string_view::npos;) {
    const std::size_t end = at + address.size();
    const bool starts_clean = at == 0 || !IsAddressChar(contacts[at - 1]);
    const bool ends_clean = end == contacts.size() || !IsAddressChar(contacts[end]);
    if (starts_clean && ends_clean) return true;
    const std::size_t next = FindIgnoreCase(contacts.substr(at + 1), address);
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return false;
}

// Checks the server's trusted senders first. The personal lists apply only when the recipient
// opens as a non-alias account; the domain's contacts are opened last, only after every personal
// check has failed.
bool SenderTrusted(std::string_view sender, std::string_view recipient, std::string& notes, PolicyEnv& env) {
  std::string_view reason;
  if (MatchIPList(sender, env.config.GetString("_avs_trustedfrom"), false) != 0) {
    reason = "avssafelist;";
  } else if (auto user = CUser::Open(PolicyStore(env), recipient); user && user->get_IsAlias() == 0) {
    CPersonalConfig& settings = user->get_Config();
    if (MatchIPList(sender, settings.Get("safelist"), false) != 0) {
      reason = "safelist;";
    } else if (ContactsHold(settings.Get("contacts"), sender)) {
      reason = "contacts;";
    } else if (env.checks.InAutoSafeList(recipient, sender)) {
      reason = "autosafelist;";
    } else if (auto domain = CDomain::Open(PolicyStore(env), DomainOf(recipient));
               domain && ContactsHold(domain->get_Config().Get("contacts"), sender)) {
      reason = "domainsafelist;";
    }
  }
  if (reason.empty()) return false;
  notes += "rcpt=" + std::string(recipient) + "; trust=" + std::string(reason) + "\r\n\t";
  return true;
}

// For info "a\nb" the reply is "501-Sender IP [ip] refused by RBL [server]", then "501-a", then
// "501 b". With empty info it is the single line "501 Sender IP ...".
std::string BlocklistReply(std::string_view ip, std::string_view server, std::string_view info) {
  std::string reply = "501";
  reply += info.empty() ? " " : "-";
  reply += "Sender IP [" + std::string(ip) + "] refused by RBL [" + std::string(server) + "]\r\n";
  if (info.empty()) return reply;

  std::string_view rest = info;
  // Each line before a newline becomes a "501-" continuation, with blank lines dropped. The text
  // after the last newline ends the reply, so "see x\n" ends with "501 rbls".
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = TrimView(rest.substr(0, end));
    if (!line.empty()) reply += "501-" + std::string(line) + "\r\n";
    rest.remove_prefix(end + 1);
  }
  const std::string_view last = TrimView(rest);
  reply += last.empty() ? std::string("501 rbls\r\n") : "501 " + std::string(last) + "\r\n";
  return reply;
}

std::optional<PolicyReply> PrecheckRcpt(std::string_view argument, const SmtpClient& /*client*/,
                                        const SmtpEnvelope& envelope, const CConfig& config) {
  if (CleanAddress(argument).empty()) return PolicyReply{std::string(rcpt_reply::kSyntax)};
  const int limit = config.GetInt("smtpd/message/maxrecipients");
  // With a limit of 5 and 4 stored recipients the next one passes, and the RCPT after it gets 552.
  // Repeated recipients are not stored again, so they do not use up the limit.
  if (static_cast<long long>(envelope.recipients.size()) < limit) return std::nullopt;
  return PolicyReply{std::string(rcpt_reply::kTooManyRecipients)};
}

PolicyReply CheckRcpt(std::string_view argument, const SmtpClient& client, SmtpEnvelope& envelope,
                      PolicyEnv& env) {
  const CConfig& config = env.config;
  const std::string written = CleanAddress(argument);
  // The mapped address is the one checked and stored; the written form goes only to
  // raw_recipients.
  const std::string address = MapSubdomain(written, config.GetString("_domains_subdomain"));
  if (!IsValidAddress(address)) return PolicyReply{std::string(rcpt_reply::kSyntax)};

  // Trust is decided once per transaction. Once a recipient trusts the sender, later recipients
  // also skip greylisting, SPF and blocklists.
  if (!client.authenticated && !envelope.trusted &&
      SenderTrusted(envelope.sender, address, envelope.notes, env))
    envelope.trusted = true;

  if (!client.authenticated && !client.relay_allowed && !envelope.trusted &&
      config.GetInt("greylist/enabled") != 0) {
    // Clients or senders on the blocklist trust lists skip greylisting and leave a note saying
    // why.
    if (MatchIPList(client.ip, config.GetString("_rbls_trustedip"), true) != 0) {
      envelope.notes += "grey=rbls_trust_ip;\r\n\t";
    } else if (MatchIPList(envelope.sender, config.GetString("_rbls_trustedfrom"), false) != 0) {
      envelope.notes += "grey=rbls_trust_from;\r\n\t";
    } else if (!env.checks.GreylistPasses(envelope.sender, address, client.ip)) {
      return PolicyReply{std::string(rcpt_reply::kGreylisted)};
    }
  }

  // Outgoing traffic is what the user limits guard; mail within the user's own domain
  // does not count towards it.
  if (client.authenticated && config.GetInt("traffic/enabled") > 0 &&
      RecipientsOutsideDomain(envelope, DomainOf(client.auth_user)) > 0 &&
      env.checks.TrafficOverLimitByUser(client.auth_user, 0, 0))
    return PolicyReply{std::string(rcpt_reply::kUserTraffic)};

  // Keys are lower-cased so that the same recipient written in another case is found by the
  // duplicate check below.
  std::string recipient = ToLowerAscii(address);
  if (recipient.size() > kMaxAddressLength) recipient.resize(kMaxAddressLength);
  const RecipientVerdict verdict = CheckRecipient(recipient, client, envelope, env);
  // A refusal never ends the session; counts_error is passed through from the verdict.
  if (!verdict.accepted) return PolicyReply{verdict.reply, false, verdict.counts_error};

  // These checks run only after the recipient is accepted, so a refused recipient causes no SPF or
  // blocklist lookup.
  if (!envelope.trusted && !client.authenticated && !client.relay_allowed) {
    RunSpf(client, envelope, env);
    if (std::optional<PolicyReply> refusal = RunBlocklists(recipient, client, envelope, env)) return *refusal;
  }

  bool known = false;
  // A repeated recipient is still answered 250, but neither list grows.
  for (const auto& entry : envelope.recipients) known = known || entry.first == recipient;
  if (!known) {
    envelope.recipients.emplace_back(recipient, AddressParameters(argument));
    envelope.raw_recipients += written + ",\r\n\t";
  }
  return PolicyReply{std::string(rcpt_reply::kOk)};
}

}  // namespace fm
