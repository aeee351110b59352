#pragma once
// The anti-spam checks the SMTP session asks: greylisting of the (client, sender,
// recipient) triplet, SPF for the sender's domain and the DNS blocklists for the client
// address at RCPT; attachment blocking and the content tests at the end of DATA; the
// recipient's automatic safe list and the spam manager's task queue through the spam
// manager; the traffic limits. The checks not built here keep the "not configured"
// answers of ISmtpChecks.
//
// Thread-safety: called from many pool workers at once; each SPF check has its own
// CSPFCheck, the blocklist checker guards its cache and pool. Both ask DNS, so callers
// must be off the listeners' I/O threads (the RCPT step runs on a pool worker).

#include <functional>
#include <memory>

#include "antispam/content_check.h"
#include "antispam/grey_list.h"
#include "antispam/rbls.h"
#include "smtp/smtp_checks.h"

namespace fm {

class CConfig;
class CEventLog;
class CStore;
class CSvrContext;
class CTrafficManager;

class CAntiSpamChecks : public ISmtpChecks {
 public:
  // `store` gives the recipients' settings to the content tests; null leaves them out.
  // `traffic` may be null (no traffic limits then); `context` (may be null) holds the spam
  // manager.
  CAntiSpamChecks(const CConfig& config, CEventLog& log, const std::string& program_folder,
                  std::function<CStore*()> store, CTrafficManager* traffic = nullptr,
                  CSvrContext* context = nullptr);

  bool TrafficOverLimitByAddress(std::string_view ip, std::uint64_t bytes, std::uint64_t count) override;
  bool TrafficOverLimitByUser(std::string_view user, std::uint64_t bytes, std::uint64_t count) override;
  void RecordTraffic(std::string_view ip, std::string_view auth_user, std::string_view sender,
                     std::string_view recipient, std::uint64_t bytes) override;

  bool GreylistPasses(std::string_view sender, std::string_view recipient, std::string_view ip) override;
  std::optional<std::string> CheckAttachments(const ReceivedMessage& message) override;
  std::optional<std::string> CheckContent(const ReceivedMessage& message) override;
  std::optional<SpfOutcome> CheckSpf(std::string_view domain, std::string_view ip, bool mx_a_fallback) override;
  RblOutcome CheckBlocklists(std::string_view ip, std::string_view sender, bool spf_pass) override;
  bool InAutoSafeList(std::string_view recipient, std::string_view sender) override;
  void QueueSpamTask(const std::string& task) override;

 private:
  CSvrContext* context_ = nullptr;  // set by the factory; the spam manager lives there
  const CConfig& config_;
  CEventLog& log_;
  CRBLs rbls_;
  CGreyList grey_list_;
  std::function<CStore*()> store_;
  CContentCheck content_;
  CTrafficManager* traffic_;
};

// The factory the server registers the SMTP service with.
std::shared_ptr<ISmtpChecks> MakeAntiSpamChecks(CSvrContext& context);

}  // namespace fm
