// Storing the message in the mailbox of each local recipient.

#include <memory>

#include "core/config.h"
#include "core/event_log.h"
#include "core/text_util.h"
#include "delivery/smtp_helper.h"
#include "delivery/spam_stage.h"
#include "mime/header_fields.h"
#include "platform/file_util.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_collection_cache.h"
#include "store/mail_store.h"
#include "store/mailbox_quota.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::uint32_t kNoExternalMail = 0x4000;

}  // namespace

void CSmtpHelper::SendLocal() {
  for (const std::string& address : local_) DeliverLocal(address);
}

void CSmtpHelper::DeliverLocal(const std::string& address) {
  // A copy that has already passed through this mailbox's owner (forwarding that came
  // back) is not stored again. When the owner keeps a copy of what it forwards, the first
  // pass stored it; otherwise the message reached nobody and the sender must hear of it.
  // The anti-spam trace line names the approver it was sent to, not a mailbox it passed.
  const std::string by = "by <" + address + ">";
  if (AnyHeader(header_, "Received", [&](std::string_view received) {
        return FindIgnoreCase(received, "edit by") == std::string::npos &&
               !StartsWithIgnoreCase(received, "from ANTI-SPAM") &&
               FindIgnoreCase(received, by) != std::string::npos;
      })) {
    if (!KeepsForwardedCopy(address)) return Fail(address, delivery_reason::kMailLoop);
    trace_.Verbose("Forward loop, skipped " + address);
    return;
  }

  const std::string domain_name = DomainOfAddress(address);
  CDomain* domain = Domain(domain_name);
  if (!domain) return Fail(address, delivery_reason::kNoSuchDomain);
  if (!may_send_outside_ && !EqualsIgnoreCase(auth_domain_, domain_name))
    return Fail(address, delivery_reason::kNoSendOutside);
  CUser* user = Account(address);
  if (!user) return Fail(address, "no such user 2.1");
  if (user->get_IsEnabled() == 0) return Fail(address, delivery_reason::kUserDisabled);
  if ((user->get_Flags() & kNoExternalMail) != 0 && !auth_domain_.empty() &&
      !EqualsIgnoreCase(auth_domain_, domain_name))
    return Fail(address, delivery_reason::kNoExternalMail);

  const long long limit = user->get_MaxMessageSize() > 0
                              ? static_cast<long long>(user->get_MaxMessageSize()) * 1024
                              : static_cast<long long>(config_.GetInt("smtpd/message/maxsize")) * 1024;
  if (limit > 0 && file_size_ > limit) return Fail(address, delivery_reason::kTooLarge);

  const std::string folder = user->MailboxFolder();
  if (folder.empty()) return Fail(address, delivery_reason::kNoInbox);
  CMBXCollection mailboxes(folder, mail_store_);
  // A domain limit lowered below the account's applies to the account from now on.
  if (domain->get_MaxMbxSize() > 0 && user->get_MaxMbxSize() > domain->get_MaxMbxSize()) {
    user->put_MaxMbxSize(domain->get_MaxMbxSize());
    user->Update();
  }
  if (const std::uint32_t quota = QuotaLimitKb(*user, *domain); quota > 0) {
    const auto used = static_cast<std::uint64_t>(mailboxes.get_TotalSize());
    if (static_cast<std::uint64_t>(file_size_ / 1024) + used > quota) {
      const std::string detail = "Sender: " + sender_ + "\r\nFrom: " + HeaderValue(header_, "From") +
                                 "\r\nSubject: " + HeaderValue(header_, "Subject");
      WriteQuotaNotice(mailboxes, config_, address, detail);
      QueueJunkCleaning(address);
      return Fail(address, delivery_reason::kNoStorage);
    }
  }

  std::string chosen;
  if (ApplyInboundRules(address, domain_name) || ApplyPersonalRules(*user, address, chosen)) return;
  if (ForwardAndRespond(*user, address)) return;

  const SpamDecision spam = CheckSpam(*user, *domain, address);
  if (spam.action == SpamAction::kApprover) return ForwardToApprover(address, spam.approver);
  const bool to_junk = spam.action == SpamAction::kJunk || spam.action == SpamAction::kHold;
  if (to_junk) chosen = kJunkName;
  // A message tagged on an earlier pass (a forwarded or re-queued copy) is not tagged twice.
  std::string mark;
  const bool tag = spam.action == SpamAction::kTag && !GetHeader(header_, "X-FMS-SPAM-MARK", mark) &&
                   !StartsWithIgnoreCase(HeaderValue(header_, "Subject"), "*SPAM* ");

  CMBX* target = chosen.empty() ? nullptr : mailboxes.get_ItemByName(chosen);
  if (target == nullptr) target = mailboxes.get_ItemByName(kInboxName);
  if (target == nullptr) return Fail(address, delivery_reason::kNoInbox);
  if (AlreadyStored(target->get_Path())) {
    log_.LocalDelivery(sender_, "[SMTP-FWD]" + address, client_ip_);
    return;
  }
  MailCollectionRef items = mail_store_.Cache().Get(target->get_Path());
  if (!items || items->HasStem(base_name_)) return Fail(address, delivery_reason::kExists);
  std::string with_footer;
  bool stored;
  if (InboundFooterCopy(domain_name, with_footer))
    stored = items->AppendText(with_footer, 0, base_name_, !tag);
  else if (ReadMessage())
    stored = items->AppendText(message_, 0, base_name_, !tag);
  else
    stored = items->Add(path_, 0, base_name_, !tag) != nullptr;  // logs why it cannot be read
  if (!stored) {
    // A disk that refuses the message now may take it later: the whole message stays
    // queued, and the recipients it already reached are not stored twice (see above).
    log_.LocalDeliveryError(sender_, address, client_ip_, "the mailbox could not store the message, retrying later");
    trace_.Error("store failed for " + address);
    keep_file_ = true;
    return;
  }

  if (to_junk) QueueJunkCleaning(address);
  log_.LocalDelivery(sender_, address, client_ip_);
  RaiseEvent(MessageEventKind::kStored, address);
  std::string approval;
  const bool held = GetHeader(header_, "X-Approve-Status", approval) && Trim(approval) == "U";
  std::string list;
  if (!held && !GetHeader(header_, "X-Originating-List", list)) successes_.push_back(address);
}

bool CSmtpHelper::ReadMessage() {
  if (message_read_) return true;
  if (!file_ || file_size_ <= 0 || static_cast<unsigned long long>(file_size_) > kMaxReparsedMessage) return false;
  message_read_ = platform::ReadAt(file_.get(), 0, static_cast<std::size_t>(file_size_), message_);
  return message_read_;
}

bool CSmtpHelper::AlreadyStored(const std::string& folder) {
  if (config_.GetInt("smtpsend/delivery/noduplicated") <= 0) return false;
  const std::string id = Trim(HeaderValue(header_, "Message-ID"));
  if (id.empty()) return false;
  MailCollectionRef items = mail_store_.Cache().Get(folder);
  std::string newest_id, newest_track;
  if (!items || !items->get_NewestIdentity(newest_id, newest_track)) return false;
  newest_id = Trim(newest_id);
  if (newest_id.empty()) {
    newest_track = Trim(newest_track);
    return !newest_track.empty() && newest_track == Trim(HeaderValue(header_, "X-FMS-TRACKID"));
  }
  return newest_id == id;
}

}  // namespace fm
