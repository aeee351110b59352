#pragma once
// The anti-spam checks the SMTP RCPT step asks: SPF for the sender's domain and the DNS
// blocklists for the client address. The checks not built here keep the "not configured"
// answers of ISmtpChecks.
//
// Thread-safety: called from many pool workers at once; each SPF check has its own
// CSPFCheck, the blocklist checker guards its cache and pool. Both ask DNS, so callers
// must be off the listeners' I/O threads (the RCPT step runs on a pool worker).

#include <memory>

#include "antispam/rbls.h"
#include "smtp/smtp_checks.h"

namespace fm {

class CConfig;
class CEventLog;
class CSvrContext;
class CTrafficManager;

class CAntiSpamChecks : public ISmtpChecks {
 public:
  // `traffic` may be null (no traffic limits then).
  CAntiSpamChecks(const CConfig& config, CEventLog& log, CTrafficManager* traffic = nullptr);

  bool TrafficOverLimitByAddress(std::string_view ip, std::uint64_t bytes, std::uint64_t count) override;
  bool TrafficOverLimitByUser(std::string_view user, std::uint64_t bytes, std::uint64_t count) override;
  void RecordTraffic(std::string_view ip, std::string_view auth_user, std::string_view sender,
                     std::string_view recipient, std::uint64_t bytes) override;

  std::optional<SpfOutcome> CheckSpf(std::string_view domain, std::string_view ip, bool mx_a_fallback) override;
  RblOutcome CheckBlocklists(std::string_view ip, std::string_view sender, bool spf_pass) override;

 private:
  const CConfig& config_;
  CRBLs rbls_;
  CTrafficManager* traffic_;
};

// The factory the server registers the SMTP service with.
std::shared_ptr<ISmtpChecks> MakeAntiSpamChecks(CSvrContext& context);

}  // namespace fm
