/*
 * Decides at local delivery whether a message to one recipient is spam and what happens to it, and
 * keeps each user's automatic safe list. Check runs a fixed series of early exits: preference off,
 * anti-spam disabled, authenticated sender, oversized file, trusted IP or sender, and delivery
 * report. It then applies base checks, reads the queued file and scores it with the rule verdict.
 * A spam verdict can still be overturned by the recipient's trust lists or by SPF/MX for chosen
 * domains; otherwise Act journals it and maps the domain's configured action and the user's
 * tagging preference to a SpamAction. The constructor starts the worker thread, and the destructor
 * stops it, discarding queued tasks.
 */
#include "antispam/spam_manager.h"

#include <sstream>

#include "antispam/auto_safe_list.h"
#include "antispam/spf_check.h"
#include "antispam/spam_verdict.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/ip_list.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "platform/file_util.h"
#include "smtp/smtp_address.h"
#include "store/domain.h"
#include "mime/header_fields.h"
#include "store/mail_store.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {
namespace {

// True when the value of `name` in the preferences text contains `word`, ignoring case.
bool Preference(std::string_view preferences, std::string_view name, std::string_view word) {
  return FindIgnoreCase(HeaderValue(preferences, name), word) != std::string::npos;
}

// Whether a list of addresses (one per line or separated by "," or ";") holds `address`.
bool ListHolds(std::string_view list, std::string_view address) {
  // An empty address is never held, whatever the list contains.
  if (address.empty()) return false;
  return MatchIPList(address, list, false) != 0;
}

}  // namespace

SpamActionChoice SpamActionFor(std::string_view domain, int configured, std::string_view approver,
                               std::string_view rows) {
  SpamActionChoice choice{configured, std::string(approver)};
  std::istringstream lines{std::string(rows)};
  for (std::string line; std::getline(lines, line);) {
    const std::string row = Trim(line, " \t\r\n");
    const std::size_t slash = row.find('/');
    if (slash == std::string::npos || !EqualsIgnoreCase(TrimView(row.substr(0, slash)), domain)) continue;
    const std::string rest = row.substr(slash + 1);
    const std::size_t second = rest.find('/');
    choice.action = LeadingInt(rest.substr(0, second));
    choice.approver = second == std::string::npos ? std::string() : Trim(rest.substr(second + 1), " \t<>");
    break;
  }
  // Any out-of-range action, whether from the configuration or a row, becomes 0, which Act treats
  // as hold-or-Junk.
  if (choice.action < 0 || choice.action > 2) choice.action = 0;
  return choice;
}

bool SpfMxApplies(std::string_view sender, std::string_view from, int spfmxcheck, std::string_view domains) {
  const std::string_view domain = TrimView(DomainOf(sender));
  if (domain.empty() || !EqualsIgnoreCase(TrimView(DomainOf(from)), domain)) return false;
  const bool listed = MatchIPList(domain, domains, false) != 0;
  return spfmxcheck >= 1 ? listed : !listed;
}

CSpamManager::CSpamManager(CSvrContext& context)
    : context_(context), config_(context.Config()), log_(context.EventLog()) {
  // The worker starts at once and runs until the destructor sets stopping_.
  worker_ = std::thread([this] { Worker(); });
}

CSpamManager::~CSpamManager() {
  {
    std::lock_guard guard(task_lock_);
    stopping_ = true;
    // Queued tasks are discarded, not run, before the worker is woken so it can exit and be
    // joined.
    tasks_.clear();
  }
  task_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

SpamDecision CSpamManager::Check(const SpamCheck& check) {
  // The default-constructed decision, returned by every early exit below.
  SpamDecision pass;
  const std::string preferences = check.user.get_Config().Get("preferences");
  const std::string level = HeaderValue(preferences, "antispam");
  if (!SpamLevelOn(level)) return pass;
  // 1. Not checked at all: anti-spam off, authenticated senders, large messages.
  if (config_.GetInt("avs/enabled") <= 0 || !check.auth_user.empty()) return pass;
  // "avs/safesize" is in kilobytes; with 200, a file over 204800 bytes is not checked.
  if (check.file_size > static_cast<long long>(config_.GetInt("avs/safesize")) * 1024) return pass;
  // 2. Trusted client addresses and senders.
  const std::string from = HeaderAddress(HeaderValue(check.header, "From"));
  if (!check.client_ip.empty() && MatchIPList(check.client_ip, config_.GetString("_avs_trustedip"), true) != 0)
    return pass;
  const std::string trusted_from = config_.GetString("_avs_trustedfrom");
  const std::string reply_to = HeaderAddress(HeaderValue(check.header, "Reply-To"));
  // The trusted-sender list is tried with the envelope sender, then with Reply-To, falling back to
  // From when Reply-To is absent.
  if (ListHolds(trusted_from, check.sender) || ListHolds(trusted_from, reply_to.empty() ? from : reply_to))
    return pass;
  // 3. Delivery reports.
  if (FindIgnoreCase(HeaderValue(check.header, "Content-Type"), "multipart/report") != std::string::npos)
    return pass;
  // 4. Base checks.
  if (auto account = CUser::Open(check.user.Store(), check.sender); account && account->get_IsAlias() != 0)
    return Act(check, " - SPAM-BASE: sender is a local alias.");
  // This base check works on the From header address, not the envelope sender.
  if (!IsValidAddress(from)) return Act(check, " - SPAM-BASE: from header contains invalid email address.");
  // 5. The rules.
  std::string message;
  // Any read failure lets the message pass unjudged.
  if (platform::ReadWholeFile(check.path, message, static_cast<std::size_t>(check.file_size) + 1) !=
      platform::ReadStatus::kOk)
    return pass;
  if (const std::size_t end = message.find("\r\n\r\n"); end != std::string::npos)
    message.erase(0, end + 4);  // the queue header; the stored message follows it
  // The rules see the delivery header followed by the stored message. If the file has no blank
  // line, the whole file is kept.
  const SpamMessage parsed = ReadSpamMessage(check.header + message);
  SpamRuleContext rules;
  rules.recipient = check.recipient;
  rules.program_folder = context_.ProgramFolder();
  rules.trusted_domains = TrustedLinkDomains(config_.GetString("_avs_trusteddomain"), check.header);
  const std::string low = config_.GetString("_avs_lowrules");
  const std::string high = config_.GetString("_avs_highrules");
  const std::string domain_keywords = check.domain.get_Config().Get("spamkeywords");
  const std::string user_keywords = check.user.get_Config().Get("spamkeywords");
  const SpamVerdictInput input{level,          low,         high, config_.GetInt("avs/lowlevelrate"),
                               config_.GetInt("avs/highlevelrate"), domain_keywords, user_keywords};
  SpamVerdictResult verdict = SpamVerdict(input, parsed, rules);
  // An unknown rule function does not stop the verdict; it is only reported.
  if (rules.unknown_function)
    log_.ReportInfo("anti-spam: a rule of %s is not a known function and was matched as text",
                    check.recipient.c_str());
  if (!verdict.spam) {
    // A clean verdict drops any sender-confirmation entry for this sender and recipient pair.
    cache_.Remove(check.sender, check.recipient);
    return pass;
  }
  // 6. The recipient's own trust.
  if (Trusted(check, from)) return pass;
  // 7. A chosen sender domain that names the sending host as one of its own.
  if (SpfMxVouches(check, from)) return pass;
  return Act(check, std::move(verdict.description));
}

bool CSpamManager::Trusted(const SpamCheck& check, std::string_view from) {
  // Mail sent to oneself is trusted.
  if (EqualsIgnoreCase(check.sender, check.recipient)) return true;
  CPersonalConfig& settings = check.user.get_Config();
  const std::string safelist = settings.Get("safelist");
  if (ListHolds(safelist, check.sender) || ListHolds(safelist, from)) return true;
  const std::string maillists = settings.Get("safemaillist");
  const std::string to = HeaderValue(check.header, "To");
  std::istringstream lines(maillists);
  for (std::string line; std::getline(lines, line);) {
    const std::string list = Trim(line, " \t\r\n,;<>");
    if (!list.empty() && FindIgnoreCase(to, list) != std::string::npos) return true;
  }
  const std::string contacts = settings.Get("contacts");
  // The contact texts are searched as plain text for the sender or the From address, ignoring
  // case, and empty addresses are skipped.
  if ((!check.sender.empty() && FindIgnoreCase(contacts, check.sender) != std::string::npos) ||
      (!from.empty() && FindIgnoreCase(contacts, from) != std::string::npos))
    return true;
  // Each call loads the user's automatic safe list from disk.
  if (InAutoSafeList(check.user, check.sender) || (!from.empty() && InAutoSafeList(check.user, from))) return true;
  const std::string domain_contacts = check.domain.get_Config().Get("contacts");
  return (!check.sender.empty() && FindIgnoreCase(domain_contacts, check.sender) != std::string::npos) ||
         (!from.empty() && FindIgnoreCase(domain_contacts, from) != std::string::npos);
}

bool CSpamManager::SpfMxVouches(const SpamCheck& check, std::string_view from) {
  // DNS is asked only with a client address and when SpfMxApplies selects the sender's domain.
  if (check.client_ip.empty() || !SpfMxApplies(check.sender, from, config_.GetInt("avs/spfmxcheck"),
                                               config_.GetString("_avs_spfmxdomains")))
    return false;
  CSPFCheck spf(config_.GetString("system/dnsserver"));
  return spf.SendsFor(TrimView(DomainOf(check.sender)), check.client_ip);
}

SpamDecision CSpamManager::Act(const SpamCheck& check, std::string description) {
  SpamDecision decision;
  decision.description = std::move(description);
  log_.AntiSpam(check.sender, check.recipient, decision.description);
  // The transcript entry is written only when "log/antispamfilelog" is above 0; the journal entry
  // above is always written.
  if (config_.GetInt("log/antispamfilelog") > 0)
    log_.WriteTranscript(kTranscriptAntiSpam, "\r\nsender=" + check.sender + "; rcpt=" + check.recipient +
                                                  "; desc=" + decision.description + "\r\n\r\n");
  SpamActionChoice choice = SpamActionFor(check.domain.get_Name(), config_.GetInt("avs/action"),
                                          config_.GetString("avs/approver"), config_.GetString("_avs_actions"));
  const std::string preferences = check.user.get_Config().Get("preferences");
  const bool tagging = Preference(preferences, "antiaction", "subject");
  // Subject tagging turns action 0 into 2, so users who tag get tagged subjects instead of held
  // mail.
  if (tagging && choice.action == 0) choice.action = 2;
  switch (choice.action) {
    case 1:
      // Any approver containing '@' is accepted.
      if (choice.approver.find('@') != std::string::npos) {
        decision.action = SpamAction::kApprover;
        decision.approver = choice.approver;
        return decision;
      }
      decision.action = SpamAction::kJunk;  // no approver to ask: the message is filed
      return decision;
    case 2:
      // Action 2 without the user's tagging preference files the message in Junk.
      decision.action = tagging ? SpamAction::kTag : SpamAction::kJunk;
      return decision;
    default:
      // Action 0 holds the message for the sender's confirmation when Hold succeeds, and otherwise
      // files it in Junk.
      decision.action = Hold(check) ? SpamAction::kHold : SpamAction::kJunk;
      return decision;
  }
}

bool CSpamManager::InAutoSafeList(CUser& user, std::string_view sender) {
  if (sender.empty()) return false;
  CAutoSafeList list(AutoSafeListPath(user.get_Config().Folder()), config_.GetInt("avs/maxwhitelist"));
  list.Load();
  // The list is saved only on a hit; a miss writes nothing.
  if (!list.Contains(sender, true)) return false;
  list.Save();
  return true;
}

void CSpamManager::LearnCorrespondents(CUser& sender, const std::vector<std::string>& recipients) {
  // Aliases and empty recipient lists learn nothing.
  if (sender.get_IsAlias() != 0 || recipients.empty()) return;
  CAutoSafeList list(AutoSafeListPath(sender.get_Config().Folder()), config_.GetInt("avs/maxwhitelist"));
  list.Load();
  for (const std::string& recipient : recipients) list.Add(recipient);
  // A failed save is only reported to the log.
  if (!list.Save()) log_.ReportError("anti-spam: the safe list of %s could not be saved", sender.get_Name().c_str());
}

std::shared_ptr<ISpamStage> MakeSpamManager(CSvrContext& context) { return std::make_shared<CSpamManager>(context); }

}  // namespace fm
