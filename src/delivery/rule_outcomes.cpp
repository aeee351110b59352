// The filter rule sets applied while a message is processed: the server's global rules,
// the outbound rules of the sender's domain, the inbound rules of a recipient's domain and
// the personal rules of a mailbox. A rule set that has seen the message leaves a trace line
// on every copy made from it, so a copy or forward never runs through the same rules again.

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/filter_rules.h"
#include "delivery/filter_settings.h"
#include "delivery/remote_claim.h"
#include "delivery/smtp_helper.h"
#include "mime/header_fields.h"
#include "platform/host_name.h"
#include "platform/time_format.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {

struct RuleScope {
  std::string_view mark;    // the trace line's mark, "(GLOBAL)"
  std::string_view prefix;  // in front of the rule name in journal lines, "Global:"
  std::string name;         // whom the trace line names
};

namespace {

// "SMTPD-SVRFILTER by <name>\r\n  (MARK)", the part of the trace line that identifies it.
std::string TraceKey(const RuleScope& scope) {
  std::string key = "SMTPD-SVRFILTER by <";
  key.append(scope.name).append(">\r\n  ").append(scope.mark);
  return key;
}

bool CarriesTrace(std::string_view header, const RuleScope& scope) {
  std::string by = "SMTPD-SVRFILTER by <";
  by.append(scope.name).append(1, '>');
  return AnyHeader(header, "Received", [&](std::string_view value) {
    return FindIgnoreCase(value, by) != std::string::npos && value.find(scope.mark) != std::string::npos;
  });
}

std::string ServerName(const CConfig& config) {
  std::string name = Trim(config.GetString("smtpsend/domain"));
  return name.empty() ? platform::ComputerName() : name;
}

}  // namespace

// Evaluates `rules_text` for `recipients` and carries out the outcome. True when the
// outcome consumed the message (or these recipients).
bool CSmtpHelper::ApplyRules(const RuleScope& scope, std::string_view rules_text,
                             const std::vector<std::string>& recipients, std::string* move_folder) {
  if (Trim(rules_text).empty() || CarriesTrace(header_, scope)) return false;
  const std::vector<FilterRule> rules = ParseFilterRules(rules_text);
  FilterMessage message{header_, sender_, recipients, static_cast<std::uint64_t>(file_size_)};
  const FilterOutcome outcome = EvaluateFilterRules(rules, message);
  const std::string key = TraceKey(scope);
  if (rule_traces_.find(key) == std::string::npos)
    rule_traces_.append("Received: from ").append(key).append("; ").append(platform::MailDateNow()).append("\r\n");

  const std::string rule = std::string(scope.prefix) + outcome.rule;
  const std::string to = JoinRecipientList(recipients);
  const std::string former = to;
  auto journal = [&](std::string_view verb, bool with_target) {
    std::string text = std::string(verb) + " by " + rule;
    if (with_target) text += " to " + outcome.value;
    log_.MessageRedirected(sender_, to, client_ip_, text);
    trace_.Verbose(text);
  };
  const std::string extra = scope.mark == "(OUTBOUND)" ? "X-FMS-Forward: " + sender_ + "\r\n" : std::string();
  switch (outcome.action) {
    case FilterAction::kDelete:
      journal("deleted", false);
      return true;
    case FilterAction::kBounce:
      journal("bounced", false);
      for (const std::string& recipient : recipients) failures_.emplace_back(recipient, "bounced by " + rule);
      return true;
    case FilterAction::kForward:
      journal("forwarded", true);
      Requeue(outcome.value, former, extra, false, scope.name);
      return true;
    case FilterAction::kCopy:
      journal("copied", true);
      Requeue(outcome.value, former, extra, false, scope.name);
      return false;
    case FilterAction::kHold:
      journal("held", true);
      Requeue(outcome.value, former, "X-Originating-Path: " + former + "\r\nX-Approve-Status: U\r\n", false,
              scope.name);
      return true;
    case FilterAction::kMove:
      if (move_folder == nullptr) return false;
      journal("moved", true);
      *move_folder = outcome.value;
      return false;
    case FilterAction::kPass:
    case FilterAction::kRefuse:  // a reception outcome: by now the message was accepted
      return false;
  }
  return false;
}

bool CSmtpHelper::ApplyGlobalRules() {
  if (delayed_) return false;
  const RuleScope scope{"(GLOBAL)", "Global:", ServerName(config_)};
  const std::string rules = CPersonalConfig(root_.ProgramFolder() + "/config").Get(kGlobalFiltersSetting);
  return ApplyRules(scope, rules, SplitRecipientList(recipient_text_), nullptr);
}

bool CSmtpHelper::ApplyOutboundRules(const std::string& recipient) {
  if (delayed_) return false;
  const std::string domain_name = DomainOfAddress(auth_user_.empty() ? sender_ : auth_user_);
  if (domain_name.empty()) return false;
  CDomain* domain = Domain(domain_name);
  if (!domain) return false;
  const RuleScope scope{"(OUTBOUND)", "OUT:", domain->get_Name()};
  return ApplyRules(scope, domain->get_Config().Get(kDomainOutboundFiltersSetting), {recipient}, nullptr);
}

bool CSmtpHelper::ApplyInboundRules(const std::string& recipient, const std::string& domain_name) {
  CDomain* domain = Domain(domain_name);
  if (!domain) return false;
  const RuleScope scope{"(INBOUND)", "IN:", domain->get_Name()};
  return ApplyRules(scope, domain->get_Config().Get(kDomainInboundFiltersSetting), {recipient}, nullptr);
}

bool CSmtpHelper::ApplyPersonalRules(CUser& user, const std::string& address, std::string& folder) {
  const RuleScope scope{"(INBOX)", "", address};
  return ApplyRules(scope, user.get_Config().Get(kPersonalFiltersSetting), {address}, &folder);
}

}  // namespace fm
