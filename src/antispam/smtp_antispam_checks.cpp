#include "antispam/smtp_antispam_checks.h"

#include "antispam/spf_check.h"
#include "core/config.h"
#include "core/svr_context.h"
#include "delivery/spam_stage.h"
#include "store/mail_store.h"
#include "store/user.h"

namespace fm {

CAntiSpamChecks::CAntiSpamChecks(const CConfig& config, CEventLog& log, CSvrContext* context)
    : context_(context), config_(config), rbls_(config, log) {}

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

bool CAntiSpamChecks::InAutoSafeList(std::string_view recipient, std::string_view sender) {
  ISpamStage* stage = context_ == nullptr ? nullptr : context_->SpamStage();
  CMailStore* mail_store = context_ == nullptr ? nullptr : context_->MailStore();
  if (stage == nullptr || mail_store == nullptr) return false;
  auto user = CUser::Open(mail_store->Store(), recipient);
  return user && user->get_IsAlias() == 0 && stage->InAutoSafeList(*user, sender);
}

void CAntiSpamChecks::QueueSpamTask(const std::string& task) {
  if (ISpamStage* stage = context_ == nullptr ? nullptr : context_->SpamStage()) stage->PushTask(task);
}

std::shared_ptr<ISmtpChecks> MakeAntiSpamChecks(CSvrContext& context) {
  return std::make_shared<CAntiSpamChecks>(context.Config(), context.EventLog(), &context);
}

}  // namespace fm
