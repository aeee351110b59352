// Remote recipients: each is handed to the outbound client; those that failed for now
// wait in "delay" for the next try, until the message is too old to try again.

#include <chrono>
#include <ctime>

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/delivery_slots.h"
#include "delivery/remote_claim.h"
#include "delivery/smtp_helper.h"
#include "delivery/smtp_send.h"
#include "mime/header_fields.h"
#include "store/mail.h"

namespace fm {

bool CSmtpHelper::TooOldToRetry() const {
  // 0 means a failure is never tried again.
  const int expiration = config_.GetInt("smtpsend/delivery/expiration");
  if (expiration <= 0) return true;
  const std::int64_t sent = SentDateOf(header_, false);
  return sent > 0 && std::time(nullptr) - sent > expiration;
}

void CSmtpHelper::SendRemote() {
  if (remote_.empty()) return;
  CSmtpSend client(root_, trace_);
  client.SetHeloName(host_);
  if (!bind_ip_.empty() && bind_ip_ != "0.0.0.0") client.SetLocalAddress(bind_ip_);
  client.SetCloseOnBindFailure(config_.GetInt("smtpsend/delivery/binderrorreturn") > 0);
  client.SetIpv6Enabled(config_.GetInt("smtpsend/ipv6/disabled") == 0);
  client.SetSpecifiedHost(delivery_host_set_);
  client.SetRetry(delayed_);

  OutboundMessage message;
  message.file = file_.get();
  message.auth_user = auth_user_;
  message.forwarder = Trim(HeaderValue(header_, "X-FMS-Forward"));
  message.sender = sender_;
  message.reference = client_ip_;
  if (delivery_host_set_) message.relay_host = Trim(HeaderValue(header_, "X-FMS-Delivery-Host"));

  for (const std::string& recipient : remote_) {
    SendRemoteTo(client, message, recipient);
    // Its attempt is over, whatever came of it: the next message to this destination
    // need not wait for the rest of this one's recipients.
    if (slots_ != nullptr) slots_->Release(recipient);
  }
}

void CSmtpHelper::SendRemoteTo(CSmtpSend& client, OutboundMessage& message, const std::string& recipient) {
  if (SuppressedRemote(recipient)) {
    trace_.Verbose("not sent to automatic address " + recipient);
    return;
  }
  message.recipient = recipient;
  const auto started = std::chrono::steady_clock::now();
  const bool sent = client.Send(message);
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  if (sent) {
    successes_.push_back(recipient);
    RaiseEvent(MessageEventKind::kRelayed, recipient, client.LastReply(), seconds, client.CurrentHost());
    return;
  }
  if (client.BindFailed())
    log_.SystemError(static_cast<uint32_t>(client.BindError()), "Warning, failed to bind local IP " + bind_ip_);
  if (client.Temporary() && !TooOldToRetry()) {
    delay_.push_back(recipient);
  } else {
    failures_.emplace_back(recipient, client.ErrorText());
    RaiseEvent(MessageEventKind::kRelayError, recipient, client.ErrorText(), seconds, client.CurrentHost());
  }
}

void CSmtpHelper::DelaySend() {
  if (delay_.empty()) return;
  std::string recipients;
  for (const std::string& recipient : delay_) {
    if (!recipients.empty()) recipients += ", \r\n\t";
    recipients += AngleAddress(recipient);
  }
  Requeue(recipients, "", "", true, "");
}

}  // namespace fm
