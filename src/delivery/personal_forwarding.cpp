// An account's own forwarding ("forward" setting) and automatic reply ("response").
//
// The forward setting is a recipient list (addresses separated by commas, semicolons or
// line breaks, optionally with the forwarding tokens "{$x-sender:...}", "{$host:...}").
// Mail for the account goes to those addresses instead; when the list names the account
// itself, a copy is kept in its mailbox as well.

#include <ctime>
#include <mutex>

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/auto_response.h"
#include "delivery/queue_writer.h"
#include "delivery/remote_claim.h"
#include "delivery/smtp_helper.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kForwardSetting = "forward";
constexpr std::string_view kResponseSetting = "response";
constexpr std::string_view kAnsweredSetting = "response_sent";
constexpr std::int64_t kSecondsPerDay = 86400;

// Two workers delivering to one account must not both decide it has not answered a sender.
std::mutex answered_lock;

// The forwarding targets of the account `address`, without the account itself; `keep`
// tells whether it was named (a copy stays in its mailbox).
std::string ForwardTargets(CPersonalConfig& settings, const std::string& address, bool& keep) {
  std::string targets;
  keep = false;
  for (const std::string& item : SplitRecipientList(settings.Get(kForwardSetting))) {
    if (EqualsIgnoreCase(item, address)) {
      keep = true;
      continue;
    }
    if (!targets.empty()) targets += ",";
    targets += item;
  }
  return targets;
}

}  // namespace

bool CSmtpHelper::KeepsForwardedCopy(const std::string& address) const {
  auto user = CUser::Open(store_, address);
  if (!user) return false;
  bool keep = false;
  ForwardTargets(user->get_Config(), address, keep);
  return keep;
}

bool CSmtpHelper::ForwardAndRespond(CUser& user, const std::string& address) {
  CPersonalConfig& settings = user.get_Config();
  const std::string response = settings.Get(kResponseSetting);
  if (!Trim(response).empty() &&
      MayAutoRespond(header_, sender_, address, config_.GetString("smtpsend/delivery/noresponse"))) {
    const std::int64_t now = std::time(nullptr);
    std::lock_guard lock(answered_lock);
    std::string answered = settings.Get(kAnsweredSetting);
    if (RecordResponse(answered, sender_, now / kSecondsPerDay) && settings.Set(kAnsweredSetting, answered)) {
      const std::string reply = BuildAutoResponse(response, header_, sender_, address, now);
      if (WriteQueueText(root_.ProgramFolder() + "/report", reply).empty()) {
        trace_.Error("auto-response could not be queued for " + sender_);
      } else {
        trace_.Verbose("auto-response to " + sender_);
      }
    }
  }

  bool keep = false;
  const std::string targets = ForwardTargets(settings, address, keep);
  if (targets.empty()) return false;
  std::string text = "forwarded by ";
  text.append(address).append(" to ").append(targets);
  log_.MessageRedirected(sender_, address, client_ip_, text);
  // A copy that cannot be queued leaves the message where it is rather than losing it.
  if (!Requeue(targets, address, "", false, address)) return true;
  return !keep;
}

}  // namespace fm
