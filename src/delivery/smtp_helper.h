#pragma once
// The processing of one claimed queue file: read the envelope reception wrote, resolve
// every recipient to a local mailbox, a re-queued copy (aliases, catch-all, alias
// domains) or a remote delivery, store the local copies, park remote recipients that
// failed for now in "delay", and remove the claimed file when done. One object per
// message, on a delivery worker; it is run once and destroyed at once.
//
// Nothing here loses mail on a crash: every copy that must outlive the claimed file (a
// stored message, a re-queued or delayed copy) is on disk before the claimed file goes,
// and a claimed file left behind by a crash is queued again at the next start. The price
// is that a message processed halfway may be processed again; the duplicate check of
// local delivery keeps it from appearing twice in a mailbox.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug_track.h"
#include "core/service_events.h"
#include "platform/unique_fd.h"

namespace fm {

class CConfig;
class CDeliverySlots;
class CDomain;
class CEventLog;
class CMailStore;
class CStore;
class CSvrContext;
class CDomain;
class CSmtpSend;
class CUser;
struct OutboundMessage;
struct RuleScope;
struct SpamDecision;

// Failure reasons that reach reports and journals.
namespace delivery_reason {
inline constexpr std::string_view kNoSuchDomain = "no such local domain";
inline constexpr std::string_view kNoSendOutside = "sender does not have permission to send external email";
inline constexpr std::string_view kUserDisabled = "User is disabled";
inline constexpr std::string_view kNoExternalMail = "user does not have permission to accept external email";
inline constexpr std::string_view kTooLarge = "message size out of limitation";
inline constexpr std::string_view kNoStorage = "insufficient storage";
inline constexpr std::string_view kNoInbox = "no inbox";
inline constexpr std::string_view kExists = "same message has existed in the mailbox";
inline constexpr std::string_view kInvalid = "invalid recipient";
inline constexpr std::string_view kAliasDisabled = "Alias is diabled.";
// A forwarding loop: the message came back to an account that keeps no copy, or collected
// too many of this server's trace lines.
inline constexpr std::string_view kMailLoop = "mail loop detected";
}  // namespace delivery_reason

class CSmtpHelper {
 public:
  // Opens the claimed file `path`. `step` (may be null) follows the step reached, for the
  // worker's exception report. `slots` (may be null) are the delivery slots the picker took
  // for the remote recipients: each goes back as soon as its recipient is done here.
  CSmtpHelper(std::string path, CSvrContext& root, std::string bind_ip, std::string host,
              int* step = nullptr, CDeliverySlots* slots = nullptr);
  // Closes and deletes the claimed file; when a copy that had to be written could not be,
  // the file is queued again instead, so the recipients of that copy are not lost.
  ~CSmtpHelper();

  CSmtpHelper(const CSmtpHelper&) = delete;
  CSmtpHelper& operator=(const CSmtpHelper&) = delete;

  void Run();

  // Writes a copy of this message for `recipients` (an X-Rcpt-To text that may carry
  // forwarding tokens "{$x-sender:...}", "{$x-senderfrom:...}", "{$host:...}"), with
  // X-ORCPT set to `former` and `extra` (complete header lines) added, into "delay" when
  // `to_delay`, else into a general queue folder. `by` names who re-queued it in the trace
  // line, which is also what stops forwarding loops. False (journalled) when it could not
  // be written.
  bool Requeue(std::string recipients, std::string_view former, std::string_view extra, bool to_delay,
               std::string_view by);

  // What the run decided, for reports and tests.
  const std::vector<std::pair<std::string, std::string>>& Failures() const { return failures_; }
  const std::vector<std::string>& Successes() const { return successes_; }
  const std::vector<std::string>& Delayed() const { return delay_; }

 private:
  std::vector<std::string> SpareFolders() const;
  void Step(int number, std::string_view name);
  void Fail(const std::string& address, std::string_view reason);
  // Raises a message event of the SQL hooks for `recipient` when anyone listens to it.
  void RaiseEvent(MessageEventKind kind, std::string_view recipient, std::string_view outcome = {},
                  long long timespan = 0, std::string_view host = {});
  // The domain (a name, or an address) and the account this message meets, each read from
  // the store once while it is processed; null when there is none.
  CDomain* Domain(std::string_view name);
  CUser* Account(std::string_view address);

  bool ProcHeader();
  // A message with neither Date nor Received (only a file dropped into "pickup" can be
  // one) would have no age and could wait in "delay" for ever. It gets a Date field from
  // its queue name's time or its file's, which every copy then carries.
  void DateUndatedMessage();
  bool IsLooping() const;
  bool DetectDeliveryHost();
  // recipient_resolution.cpp
  void ProcDomains();
  void ResolveRecipient(const std::string& address);
  void ResolveAliasDomain(const std::string& user, const std::string& address, std::uint32_t flags,
                          const std::string& real_domain);
  void ProcRcpts();
  // `position` is the alias's place among the recipients; it names a pending subscription.
  void ExpandAlias(CUser& alias, const std::string& address, std::size_t position);
  // The message as processing sees it (its edited header and the queued body); false when
  // it cannot be read or is too large to edit in memory.
  bool ReadMessage(std::string& message);
  // requeue.cpp: the copy behind Requeue, into the queue folder `folder` (a name below
  // the program folder); of `message` (a whole edited message) instead of the queued one
  // when given.
  // With `unsynced`, the edited message's copy is named without a folder sync and its
  // path added there: the caller syncs the folder once for many copies (SyncCopies).
  bool WriteCopy(const char* folder, std::string recipients, std::string_view former, std::string_view extra,
                 std::string_view by, const std::string* message = nullptr,
                 std::vector<std::string>* unsynced = nullptr);
  // Makes the names of `copies` durable with one sync of each of their folders; when that
  // fails, the copies are removed and the message is kept for another pass.
  void SyncCopies(const std::vector<std::string>& copies);
  // rule_outcomes.cpp. Each returns true when a rule consumed the message (for the
  // domain and personal rules: the recipient).
  bool ApplyRules(const RuleScope& scope, std::string_view rules_text,
                  const std::vector<std::string>& recipients, std::string* move_folder);
  bool ApplyGlobalRules();
  bool ApplyOutboundRules(const std::string& recipient);
  bool ApplyInboundRules(const std::string& recipient, const std::string& domain);
  // `folder` is set to the mailbox folder a "move" rule names.
  bool ApplyPersonalRules(CUser& user, const std::string& address, std::string& folder);
  // personal_forwarding.cpp: the account's automatic reply and forwarding; true when the
  // message was forwarded without a copy kept.
  bool ForwardAndRespond(CUser& user, const std::string& address);
  // Whether the account `address` keeps a copy of the mail it forwards.
  bool KeepsForwardedCopy(const std::string& address) const;
  // message_footers.cpp: the sender domain's footer, written into the queued message
  // (false only when the message can no longer be read); and a copy of the message with
  // the inbound footer of `domain_name`, when it has one.
  bool AddDomainFooter();
  bool InboundFooterCopy(const std::string& domain_name, std::string& copy);
  // spam_delivery.cpp: a reply to a confirmation request is consumed (true) before
  // anything else happens to it; a local sender's recipients become trusted correspondents.
  bool ConfirmationStage();
  void LearnCorrespondents();
  SpamDecision CheckSpam(CUser& user, CDomain& domain, const std::string& address);
  void ForwardToApprover(const std::string& address, const std::string& approver);
  void QueueJunkCleaning(const std::string& address);
  // local_delivery.cpp
  void SendLocal();
  void DeliverLocal(const std::string& address);
  bool AlreadyStored(const std::string& folder);
  // The whole queue file, read once for all local recipients; false when it cannot be read
  // (or is too large to store).
  bool ReadMessage();
  // remote_delivery.cpp: remote recipients go to the outbound client; temporary failures
  // wait in "delay" until the message is older than "smtpsend/delivery/expiration".
  void SendRemote();
  void SendRemoteTo(CSmtpSend& client, OutboundMessage& message, const std::string& recipient);
  void DelaySend();
  bool TooOldToRetry() const;
  // delivery_notifications.cpp: reports go to remote automatic addresses ("noreport") and
  // auto-replies to remote automatic responders ("noresponse") are dropped before sending.
  bool SuppressedRemote(const std::string& recipient) const;
  void FailureReport();
  void SuccessReport();
  // The domain whose postmaster signs reports; "" when there is none.
  std::string PostmasterDomain() const;
  // This server as the reports name it when no remote server was involved.
  std::string ReportingMta() const;
  void WriteReport(const std::string& text);
  // A bounced request to confirm a held message: the held message can no longer be
  // confirmed, so its record goes.
  void ForgetHeldMessage();

  CSvrContext& root_;
  CConfig& config_;
  CEventLog& log_;
  CMailStore& mail_store_;
  CStore& store_;
  std::string path_;
  std::string base_name_;
  std::string bind_ip_;
  std::string host_;
  int* step_;
  int own_step_ = 0;
  CDeliverySlots* slots_;
  platform::UniqueFd file_;
  long long file_size_ = 0;
  std::string header_;
  std::string message_;  // the whole file, once ReadMessage has succeeded
  bool message_read_ = false;
  long long body_offset_ = 0;  // where the body starts in the claimed file
  // Trace lines of the rule sets this message has passed, carried by every copy so that
  // no rule set runs twice on one message.
  std::string rule_traces_;
  bool delayed_ = false;
  std::string sender_;
  std::string recipient_text_;
  std::string client_ip_;
  std::string auth_user_;
  std::string auth_domain_;
  bool may_send_outside_ = true;
  bool delivery_host_set_ = false;
  bool ok_ = true;
  bool keep_file_ = false;

  std::map<std::string, std::unique_ptr<CDomain>> domains_;  // by lower-case name
  std::map<std::string, std::unique_ptr<CUser>> accounts_;   // by lower-case address
  std::vector<std::string> local_;
  std::vector<std::string> remote_;
  std::vector<std::string> delay_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<std::string> successes_;
  CDebugTrack trace_;
};

}  // namespace fm
