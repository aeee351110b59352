#pragma once
// The anti-spam checks the SMTP RCPT step asks: SPF for the sender's domain and the DNS
// blocklists for the client address, and the recipient's automatic safe list and the
// spam manager's task queue through the spam manager. The checks not built here keep the "not configured"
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

class CAntiSpamChecks : public ISmtpChecks {
 public:
  CAntiSpamChecks(const CConfig& config, CEventLog& log, CSvrContext* context = nullptr);

  std::optional<SpfOutcome> CheckSpf(std::string_view domain, std::string_view ip, bool mx_a_fallback) override;
  RblOutcome CheckBlocklists(std::string_view ip, std::string_view sender, bool spf_pass) override;
  bool InAutoSafeList(std::string_view recipient, std::string_view sender) override;
  void QueueSpamTask(const std::string& task) override;

 private:
  CSvrContext* context_ = nullptr;  // set by the factory; the spam manager lives there
  const CConfig& config_;
  CRBLs rbls_;
};

// The factory the server registers the SMTP service with.
std::shared_ptr<ISmtpChecks> MakeAntiSpamChecks(CSvrContext& context);

}  // namespace fm
