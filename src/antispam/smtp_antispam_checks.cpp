/*
 * Implements the session's anti-spam hooks by handing each one to the component that does the
 * work: the blocklist checker, the greylist kept under the program folder's "temp" directory, the
 * content tests, a fresh SPF checker per call, the traffic manager, and the spam stage found
 * through the server context. The content tests get recipient verdicts from a callback that opens
 * the store on each call and asks JudgeRecipientSender, whose automatic-safe-list question comes
 * back to InAutoSafeList. Attachment and content refusals are journalled once per recipient and
 * returned as the SMTP reply. A null traffic manager or context makes the matching hooks report no
 * limit, no safe listing and no queue.
 */
#include "antispam/smtp_antispam_checks.h"

#include "antispam/attachment_check.h"
#include "antispam/recipient_sender_rule.h"
#include "antispam/spf_check.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "delivery/spam_stage.h"
#include "security/traffic_manager.h"
#include "store/mail_store.h"
#include "store/user.h"

namespace fm {

// Members are built in declaration order, so store_ is set before content_. The content callback
// captures this and reads store_ and context_ only when it runs.
CAntiSpamChecks::CAntiSpamChecks(const CConfig& config, CEventLog& log, const std::string& program_folder,
                                 std::function<CStore*()> store, CTrafficManager* traffic, CSvrContext* context)
    : context_(context),
      config_(config),
      log_(log),
      rbls_(config, log),
      grey_list_(config, program_folder + "/temp"),
      store_(std::move(store)),
      content_(config, log, [this](std::string_view recipient, std::string_view sender) {
        // An empty store factory or a null store yields kNone, so the content tests then see no
        // recipient settings.
        CStore* opened = store_ ? store_() : nullptr;
        if (opened == nullptr) return RecipientSenderRule::kNone;
        return JudgeRecipientSender(*opened, recipient, sender, [this](std::string_view rcpt, std::string_view from) {
          return InAutoSafeList(rcpt, from);
        });
      }),
      traffic_(traffic) {}

// With no traffic manager, no limit is ever exceeded.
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

namespace {

// The null sender is journalled as "<>" so the entry always shows a sender.
std::string JournalSender(std::string_view sender) { return sender.empty() ? std::string("<>") : std::string(sender); }

}  // namespace

bool CAntiSpamChecks::GreylistPasses(std::string_view sender, std::string_view recipient, std::string_view ip) {
  return grey_list_.Test(sender, recipient, ip);
}

std::optional<std::string> CAntiSpamChecks::CheckAttachments(const ReceivedMessage& message) {
  const AttachmentFacts facts{message.authenticated, message.sender, message.recipients, message.size};
  // The configuration and the message facts (authentication, sender, recipients, size) decide
  // whether attachments are looked at at all. When they are not, the message passes.
  if (!AttachmentCheckApplies(config_, facts)) return std::nullopt;
  std::optional<std::string> blocked = FindBlockedAttachment(config_, message.text, message.size);
  if (!blocked) return std::nullopt;
  for (const std::string& recipient : *message.recipients)
    log_.AntiSpam(JournalSender(message.sender), recipient, " - rejected - attachment is blocked: " + *blocked);
  // For example, a blocked name "x.exe" gives the reply "552 attachment is blocked: x.exe\r\n".
  return "552 attachment is blocked: " + *blocked + "\r\n";
}

std::optional<std::string> CAntiSpamChecks::CheckContent(const ReceivedMessage& message) {
  std::optional<ContentRefusal> refusal;
  try {
    // A std::exception from the content tests becomes a 553 reply instead of escaping into the
    // session, and nothing is journalled for it.
    refusal = content_.Check({message.text, message.size, message.client_ip, message.sender, message.recipients});
  } catch (const std::exception&) {
    return std::string("553 internal content filter error.\r\n");
  }
  if (!refusal) return std::nullopt;
  for (const std::string& recipient : *message.recipients)
    log_.AntiSpam(JournalSender(message.sender), recipient, refusal->journal);
  // The refusal's own reply is returned, and its journal text has already gone out per recipient
  // above.
  return std::move(refusal->reply);
}

std::optional<SpfOutcome> CAntiSpamChecks::CheckSpf(std::string_view domain, std::string_view ip,
                                                    bool mx_a_fallback) {
  // A new checker against the configured DNS server on each call, so concurrent sessions share no
  // SPF state.
  CSPFCheck check(config_.GetString("system/dnsserver"));
  bool fallback_used = false;
  const int result = check.Check(domain, ip, mx_a_fallback, fallback_used);
  // Check sets fallback_used when the MX/A fallback was taken. It is reported with the numeric
  // result, its name and the matched mechanism.
  return SpfOutcome{result, SpfResultName(result), check.MatchedMechanism(), fallback_used};
}

RblOutcome CAntiSpamChecks::CheckBlocklists(std::string_view ip, std::string_view sender, bool spf_pass) {
  RblVerdict verdict = rbls_.Check(ip, sender, spf_pass);
  return RblOutcome{verdict.listed, std::move(verdict.server), std::move(verdict.notes)};
}

bool CAntiSpamChecks::InAutoSafeList(std::string_view recipient, std::string_view sender) {
  // Without a context, a spam stage or a mail store, no sender counts as auto-safe.
  ISpamStage* stage = context_ == nullptr ? nullptr : context_->SpamStage();
  CMailStore* mail_store = context_ == nullptr ? nullptr : context_->MailStore();
  if (stage == nullptr || mail_store == nullptr) return false;
  auto user = CUser::Open(mail_store->Store(), recipient);
  // Only a real account is asked, because an alias never counts as safe-listing anyone.
  return user && user->get_IsAlias() == 0 && stage->InAutoSafeList(*user, sender);
}

void CAntiSpamChecks::QueueSpamTask(const std::string& task) {
  // The task is dropped when no spam stage exists.
  if (ISpamStage* stage = context_ == nullptr ? nullptr : context_->SpamStage()) stage->PushTask(task);
}

std::shared_ptr<ISmtpChecks> MakeAntiSpamChecks(CSvrContext& context) {
  // The store factory captures the context by reference, as does the checks object, so the context
  // must outlive it. The store is looked up on each call, so it may become available after the
  // checks are made.
  return std::make_shared<CAntiSpamChecks>(context.Config(), context.EventLog(), context.ProgramFolder(),
                                           [&context]() -> CStore* {
                                             CMailStore* store = context.MailStore();
                                             return store == nullptr ? nullptr : &store->Store();
                                           },
                                           context.Traffic(), &context);
}

}  // namespace fm
