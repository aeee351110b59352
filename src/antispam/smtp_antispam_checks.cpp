#include "antispam/smtp_antispam_checks.h"

#include "antispam/spf_check.h"
#include "core/config.h"
#include "core/svr_context.h"

namespace fm {

CAntiSpamChecks::CAntiSpamChecks(const CConfig& config, CEventLog& log) : config_(config), rbls_(config, log) {}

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
  return std::make_shared<CAntiSpamChecks>(context.Config(), context.EventLog());
}

}  // namespace fm
