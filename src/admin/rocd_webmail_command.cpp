// Code 69: a message written in web mail. It is queued for its recipients like mail
// received over SMTP (a queue file: the envelope header, then the message) and a copy is kept in the sender's "Sent Items" folder; a draft is only kept in
// "Drafts".

#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/rocd_store_access.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/queue_writer.h"
#include "platform/host_name.h"
#include "platform/time_format.h"
#include "security/traffic_manager.h"
#include "store/account_names.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm::rocd {

namespace {

constexpr std::uint32_t kKeepSentCopy = 0x1;
constexpr std::uint32_t kDraftOnly = 0x2;
constexpr const char* kQueueFolders[] = {"queue", "queue1", "queue2", "queue3"};
constexpr std::string_view kRecipientFold = ",\r\n\t";
constexpr std::size_t kMaxRecipients = 1000;
constexpr int kSeen = 0x01;
constexpr int kDraftFlags = 0x41;  // seen and draft

std::atomic<unsigned> next_queue{0};

// The addresses of a list separated by commas, semicolons, blanks or line breaks; false
// when one is not an address or there are none or too many.
bool SplitRecipients(std::string_view list, std::vector<std::string>& out) {
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(",; \t\r\n", at);
    const std::string_view item = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    std::string address(TrimView(item, " \t<>"));
    if (address.empty()) continue;
    AddressParts parts;
    if (!SplitAddress(address, parts)) return false;
    out.push_back(std::move(address));
  }
  return !out.empty() && out.size() <= kMaxRecipients;
}

// Stores `message` in the sender's folder `name`, made when missing.
bool KeepCopy(CMailStore& store, CUser& user, std::string_view name, std::string_view message) {
  CMBXCollection folders(user.MailboxFolder(), store);
  CMBX* folder = folders.get_ItemByName(name);
  try {
    if (folder == nullptr) folder = folders.Add(name, 0, 0);
  } catch (const std::system_error&) {
    return false;
  }
  return folder != nullptr && folder->get_Items().AddText(message, name == "Drafts" ? kDraftFlags : kSeen, "") != nullptr;
}

}  // namespace

Reply WebMailCommand(Call& call) {
  std::string sender;
  std::string recipient_list;
  std::uint32_t options = 0;
  std::string message;
  BodyReader reader(call.body);
  reader.Text(sender).Text(recipient_list).Number(options).Text(message);
  if (!reader.Complete()) return Fail(kMalformed);
  AddressParts from;
  if (!SplitAddress(sender, from) || !from.detail.empty()) return Fail(kInvalid);
  if (!ReachesAccount(call.identity, from.domain, from.user)) return Fail(kNoPermission);
  std::unique_ptr<CUser> user = CUser::Open(StoreOf(call), from.domain, from.user);
  if (!user || user->get_IsAlias() != 0) return Fail(kNotFound);
  CMailStore& store = *call.context.MailStore();
  if ((options & kDraftOnly) != 0) return KeepCopy(store, *user, "Drafts", message) ? Success() : Fail(kFailed);

  std::vector<std::string> recipients;
  if (!SplitRecipients(recipient_list, recipients)) return Fail(kInvalid);
  std::string text = "Received: from web ([" + call.identity.client_ip + "])\r\n  by " + platform::ComputerName() +
                     " with SMTPD-WEB;\r\n  " + platform::MailDateNow() + "\r\n";
  text += "X-Sender: " + sender + "\r\nX-Rcpt-To: ";
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) text += kRecipientFold;
    text += recipients[i];
  }
  text += "\r\nX-Originating-IP: " + call.identity.client_ip + "\r\nX-FMS-Auth-User: " + sender + "\r\n";
  // Queue files hold the message as its sender wrote it (SMTP reception undoes the
  // dot-stuffing before writing them).
  text += message;
  const char* folder = kQueueFolders[next_queue.fetch_add(1) % std::size(kQueueFolders)];
  if (WriteQueueText(call.context.ProgramFolder() + "/" + folder, text).empty()) {
    call.context.EventLog().SystemError(static_cast<std::uint32_t>(errno), "web mail creates file failed!");
    return Fail(kFailed);
  }
  // Web mail counts towards the sender's submission traffic like mail sent over SMTP.
  for (const std::string& recipient : recipients)
    call.context.Traffic()->Record(call.identity.client_ip, sender, sender, recipient, message.size());
  if ((options & kKeepSentCopy) != 0) KeepCopy(store, *user, "Sent%20Items", message);
  return Success();
}

}  // namespace fm::rocd
