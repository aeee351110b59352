#pragma once
// CSpamManager: the anti-spam decisions of local delivery. Per recipient whose
// "antispam" preference is on, it runs the delivery-time sequence (safe size, trusted
// addresses and senders, reports, base checks, the rule verdict, the recipient's trust
// lists and automatic safe list, and for chosen sender domains whether the domain's SPF
// record or its MX and A hosts vouch for the sending host) and picks the action for a spam verdict: hold for the
// sender's confirmation, forward to an approver, file in Junk, or tag the subject. It also
// keeps the sender-confirmation cache, recognises replies to confirmation requests, learns
// correspondents from local users' outgoing mail, and drains its task queue (Junk
// cleaning, releasing held mail) and the hourly expiry of held-message records on a
// worker of its own.
//
// Thread-safety: Check, ConsumeConfirmation and the safe-list calls run on many delivery
// workers at once; the cache and the task queue have their own locks. Check may ask DNS
// (synchronously, bounded by CSPFCheck's budget), so it never runs on an I/O thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "antispam/address_cache.h"
#include "delivery/spam_stage.h"

namespace fm {

class CConfig;
class CEventLog;
class CStore;
class CMailStore;
class CSvrContext;

// The action for spam to a domain: "avs/action" and "avs/approver", overridden by a
// `_avs_actions` row "domain/digit[/approver]"; values outside 0..2 count as 0.
struct SpamActionChoice {
  int action = 0;
  std::string approver;
};
SpamActionChoice SpamActionFor(std::string_view domain, int configured, std::string_view approver,
                               std::string_view rows);

// Whether mail from the envelope `sender` with the From address `from` gets the SPF-MX
// question: "avs/spfmxcheck" >= 1 selects the sender domains that match `domains`
// (`_avs_spfmxdomains`), below 1 those that do not, and the From address must be of the
// sender's own domain.
bool SpfMxApplies(std::string_view sender, std::string_view from, int spfmxcheck, std::string_view domains);

class CSpamManager : public ISpamStage {
 public:
  explicit CSpamManager(CSvrContext& context);
  ~CSpamManager() override;
  CSpamManager(const CSpamManager&) = delete;
  CSpamManager& operator=(const CSpamManager&) = delete;

  SpamDecision Check(const SpamCheck& check) override;
  bool ConsumeConfirmation(const std::string& header, const std::string& sender,
                           const std::vector<std::string>& recipients) override;
  void LearnCorrespondents(CUser& sender, const std::vector<std::string>& recipients) override;
  bool InAutoSafeList(CUser& user, std::string_view sender) override;
  void PushTask(std::string task) override;
  void ForgetHeld(std::string_view record) override;

  bool ReleaseRecord(std::string_view record) override;
  // Runs one task text now (the worker's job; public for tests and the admin tool).
  void RunTask(std::string_view task);
  // Deletes held-message records older than the expiry (at most hourly unless `force`).
  void ExpireHeldRecords(bool force);
  CAddressCache& ConfirmationCache() { return cache_; }

 private:
  // spam_manager.cpp
  bool Trusted(const SpamCheck& check, std::string_view from);
  bool SpfMxVouches(const SpamCheck& check, std::string_view from);
  SpamDecision Act(const SpamCheck& check, std::string description);
  // held_mail.cpp
  bool Hold(const SpamCheck& check);
  bool ReleaseHeld(std::string_view from, std::string_view to);
  // spam_tasks.cpp
  bool PopTask(std::string& task);
  void Worker();
  int CleanFolder(std::string_view account, std::string_view folder, int days);

  CSvrContext& context_;
  CConfig& config_;
  CEventLog& log_;
  CAddressCache cache_;
  std::atomic<int> hold_counter_{0};
  std::atomic<long long> last_expiry_{0};

  std::mutex task_lock_;
  std::condition_variable task_wake_;
  std::deque<std::string> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

// The factory the server registers delivery's spam stage with.
std::shared_ptr<ISpamStage> MakeSpamManager(CSvrContext& context);

}  // namespace fm
