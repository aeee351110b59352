#include "antispam/smtp_antispam_checks.h"

#include "antispam/spf_check.h"
#include "core/config.h"
#include "core/svr_context.h"
#include "security/traffic_manager.h"

namespace fm {

CAntiSpamChecks::CAntiSpamChecks(const CConfig& config, CEventLog& log, CTrafficManager* traffic)
    : config_(config), rbls_(config, log), traffic_(traffic) {}

bool CAntiSpamChecks::TrafficOverLimitByAddress(std::string_view ip, std::uint64_t bytes, std::uint64_t count) {
  return traffic_ != nullptr && traffic_->CheckAddress(ip, bytes, count);
}

bool CAntiSpamChecks::TrafficOverLimitByUser(std::string_view user, std::uint64_t bytes, std::uint64_t count) {
  return traffic_ != nullptr && traffic_->CheckUser(user, bytes, count);
}

void CAntiSpamChecks::RecordTraffic(std::string_view ip, std::string_view auth_user, std::string_view sender,
                                    std::string_view recipient, std::uint64_t bytes) {
  if (traffic_ != nullptr) traffic_->Record(ip, auth_user, sender, recipient, bytes);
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
  return std::make_shared<CAntiSpamChecks>(context.Config(), context.EventLog(), context.Traffic());
}

}  // namespace fm
