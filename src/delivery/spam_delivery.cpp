// Where message processing meets the spam manager: replies to confirmation requests,
// learning the correspondents of local senders, the per-recipient spam decision and the
// copy for an approver.

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/remote_claim.h"
#include "delivery/smtp_helper.h"
#include "delivery/spam_stage.h"
#include "platform/time_format.h"
#include "mime/header_fields.h"
#include "store/user.h"

namespace fm {

// These CSmtpHelper methods are where local delivery consults the spam stage, which each one
// fetches from root_ on every call and treats as optional. With no stage registered they fall back
// to a neutral result: no confirmation consumed, nothing learned, a kDeliver decision, and no junk
// task. ConfirmationStage and LearnCorrespondents also do nothing while delayed_ is set.
// ForwardToApprover needs no stage; it requeues the message with headers that ReleaseHeldMessage
// later reads back.
bool CSmtpHelper::ConfirmationStage() {
  ISpamStage* stage = root_.SpamStage();
  if (stage == nullptr || delayed_) return false;
  const std::vector<std::string> recipients = SplitRecipientList(recipient_text_);
  // True only when the stage recognised and consumed a reply; the recipient list is rebuilt from
  // recipient_text_ on every call.
  if (!stage->ConsumeConfirmation(header_, sender_, recipients)) return false;
  trace_.Verbose("confirmation reply consumed");
  return true;
}

void CSmtpHelper::LearnCorrespondents() {
  ISpamStage* stage = root_.SpamStage();
  if (stage == nullptr || delayed_ || sender_.empty()) return;
  std::string automatic;
  // Any Auto-Submitted header, whatever its value, stops learning, so automatic mail never adds
  // correspondents.
  if (GetHeader(header_, "Auto-Submitted", automatic)) return;
  auto account = CUser::Open(store_, sender_);
  // An unknown sender learns nothing, and neither does an alias (a nonzero get_IsAlias).
  if (!account || account->get_IsAlias() != 0) return;
  stage->LearnCorrespondents(*account, SplitRecipientList(recipient_text_));
}

SpamDecision CSmtpHelper::CheckSpam(CUser& user, CDomain& domain, const std::string& address) {
  ISpamStage* stage = root_.SpamStage();
  // With no stage, the default decision is kDeliver with an empty approver.
  if (stage == nullptr) return {};
  SpamDecision decision = stage->Check(
      SpamCheck{path_, header_, file_size_, sender_, address, client_ip_, auth_user_, base_name_, user, domain});
  // The archive took the message before anyone judged it.
  if (decision.action != SpamAction::kDeliver) root_.Archive().MarkSpam(header_);
  return decision;
}

void CSmtpHelper::ForwardToApprover(const std::string& address, const std::string& approver) {
  // X-Originating-Path carries the held-from recipient and X-Approve-Status starts as "U";
  // ReleaseHeldMessage reads the first and replaces both.
  const std::string extra = "Received: from ANTI-SPAM by <" + approver + ">\r\n  (APPROVE); " +
                            platform::MailDateNow() + "\r\nX-Originating-Path: " + address +
                            "\r\nX-Approve-Status: U\r\n";
  // When the requeue fails, the forward is not logged.
  if (!Requeue("<" + approver + ">", address, extra, false, address)) return;
  log_.LocalDelivery(sender_, "forwarded by Anti-Spam to " + approver, client_ip_);
}

void CSmtpHelper::QueueJunkCleaning(const std::string& address) {
  // The task is two CRLF-separated lines, for example "command:clearjunk" then "user:a@b"; without
  // a stage it is dropped.
  if (ISpamStage* stage = root_.SpamStage()) stage->PushTask("command:clearjunk\r\nuser:" + address);
}

}  // namespace fm
