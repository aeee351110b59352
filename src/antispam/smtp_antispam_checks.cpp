#include "antispam/smtp_antispam_checks.h"

#include "antispam/attachment_check.h"
#include "antispam/spf_check.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"

namespace fm {

CAntiSpamChecks::CAntiSpamChecks(const CConfig& config, CEventLog& log, const std::string& program_folder)
    : config_(config), log_(log), rbls_(config, log), grey_list_(config, program_folder + "/temp") {}

bool CAntiSpamChecks::GreylistPasses(std::string_view sender, std::string_view recipient, std::string_view ip) {
  return grey_list_.Test(sender, recipient, ip);
}

std::optional<std::string> CAntiSpamChecks::CheckAttachments(const ReceivedMessage& message) {
  const AttachmentFacts facts{message.authenticated, message.sender, message.recipients, message.size};
  if (!AttachmentCheckApplies(config_, facts)) return std::nullopt;
  std::optional<std::string> blocked = FindBlockedAttachment(config_, message.text, message.size);
  if (!blocked) return std::nullopt;
  const std::string from = message.sender.empty() ? std::string("<>") : std::string(message.sender);
  for (const std::string& recipient : *message.recipients)
    log_.AntiSpam(from, recipient, " - rejected - attachment is blocked: " + *blocked);
  return "552 attachment is blocked: " + *blocked + "\r\n";
}

std::optional<SpfOutcome> CAntiSpamChecks::CheckSpf(std::string_view domain, std::string_view ip,
                                                    bool mx_a_fallback) {
  CSPFCheck check(config_.GetString("system/dnsserver"));
  bool fallback_used = false;
  const int result = check.Check(domain, ip, mx_a_fallback, fallback_used);
  return SpfOutcome{result, SpfResultName(result), check.MatchedMechanism(), fallback_used};
}

RblOutcome CAntiSpamChecks::CheckBlocklists(std::string_view ip, std::string_view sender, bool spf_pass) {
  RblVerdict verdict = rbls_.Check(ip, sender, spf_pass);
  return RblOutcome{verdict.listed, std::move(verdict.server), std::move(verdict.notes)};
}

std::shared_ptr<ISmtpChecks> MakeAntiSpamChecks(CSvrContext& context) {
  return std::make_shared<CAntiSpamChecks>(context.Config(), context.EventLog(), context.ProgramFolder());
}

}  // namespace fm
