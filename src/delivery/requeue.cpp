// Copies of the message being processed, queued again for other recipients: forwarding,
// catch-all, alias domains and alias members, and the recipients that wait in "delay".

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/queue_folders.h"
#include "delivery/queue_writer.h"
#include "delivery/smtp_helper.h"
#include "mime/header_fields.h"
#include "mime/stored_header.h"
#include "platform/shared_sync.h"
#include "platform/time_format.h"

namespace fm {
namespace {

// Spreads re-queued copies over the general queue folders.
std::atomic<int> requeue_number{0};

// The SRS-style sender of a forwarded copy: "+SRS" in `address` becomes "+" and the
// original From address with "@" written "=", so bounces can find their way back.
std::string RewriteSrs(std::string address, std::string_view original_from) {
  const std::size_t mark = FindIgnoreCase(address, "+SRS@");
  if (mark == std::string::npos) return address;
  std::string inserted = std::string(TrimView(original_from, " \t\r\n<>"));
  for (char& c : inserted)
    if (c == '@') c = '=';
  const std::size_t room = mark < 60 ? 60 - mark : 0;
  inserted.resize(std::min(inserted.size(), room));
  inserted.insert(inserted.begin(), '+');
  address.replace(mark, 4, inserted);
  return address;
}

// Takes the token "{$name:value}" out of `text`; its value, or "" when it is absent.
std::string TakeToken(std::string& text, std::string_view name) {
  std::string open = "{$";
  open.append(name).append(1, ':');
  const std::size_t start = FindIgnoreCase(text, open);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find('}', start);
  if (end == std::string::npos) return {};
  std::string value = text.substr(start + open.size(), end - start - open.size());
  text.erase(start, end - start + 1);
  return std::string(Trim(value));
}

// Applies the forwarding tokens of `recipients` to `header` and leaves the bare recipients.
void ApplyTokens(std::string& recipients, std::string& header) {
  std::string from;
  GetHeader(header, "From", from);
  if (std::string value = TakeToken(recipients, "x-senderfrom"); !value.empty()) {
    const std::string sender = RewriteSrs(std::string(TrimView(value, " \t\r\n<>")), from);
    SetQueueHeader(header, "X-Sender", sender);
    std::string reply_to;
    if (!GetHeader(header, "Reply-To", reply_to) && !Trim(from).empty()) AddHeader("Reply-To", from, header);
    SetQueueHeader(header, "From", sender);
  }
  if (std::string value = TakeToken(recipients, "x-sender"); !value.empty()) SetQueueHeader(header, "X-Sender", value);
  if (std::string value = TakeToken(recipients, "host"); !value.empty())
    SetQueueHeader(header, "X-FMS-Delivery-Host", value);
  recipients = Trim(recipients, " \t\r\n");
}

}  // namespace

bool CSmtpHelper::Requeue(std::string recipients, std::string_view former, std::string_view extra, bool to_delay,
                          std::string_view by) {
  const char* folder = to_delay ? "delay" : ReceptionFolder(false, requeue_number.fetch_add(1) % kQueueSequenceLimit);
  return WriteCopy(folder, std::move(recipients), former, extra, by);
}

bool CSmtpHelper::WriteCopy(const char* folder, std::string recipients, std::string_view former,
                            std::string_view extra, std::string_view by, const std::string* message,
                            std::vector<std::string>* unsynced) {
  const std::size_t message_header = message == nullptr ? 0 : HeaderBlockSize(*message);
  std::string header = message == nullptr ? header_ : message->substr(0, message_header);
  ApplyTokens(recipients, header);
  SetQueueHeader(header, "X-Rcpt-To", recipients);
  RemoveHeader("X-ORCPT", header, true);
  if (!former.empty()) AddHeader("X-ORCPT", former, header);
  if (!extra.empty()) {
    const std::size_t blank = header.ends_with("\r\n\r\n") ? 2 : header.ends_with("\n\n") ? 1 : 0;
    header.insert(header.size() - blank, extra);  // in front of the empty line
  }
  // A copy waiting in "delay" is the same message tried again, not a forwarding: a trace
  // line there would reset the age that decides when retrying ends, and count as a loop.
  std::string trace;
  if (std::string_view(folder) != "delay") {
    trace = "Received: from SMTPD-FWD by <";
    trace += by.empty() ? host_ : std::string(by);
    trace += ">\r\n  (DAVAZ32FWD); ";
    trace += platform::MailDateNow();
    trace += "\r\n";
  }
  header.insert(0, trace + rule_traces_);
  const std::string target = root_.ProgramFolder() + "/" + folder;
  const std::string path =
      message == nullptr ? WriteQueueCopy(target, header, file_.get(), body_offset_)
                         : WriteQueueText(target, header.append(*message, message_header), unsynced == nullptr);
  if (path.empty()) {
    log_.SystemError(static_cast<std::uint32_t>(errno), "forward creates file failed!");
    trace_.Error("forward creates file failed!");
    keep_file_ = true;
    return false;
  }
  trace_.Verbose("Re-queued for " + recipients + " as " + path);
  if (unsynced != nullptr && message != nullptr) unsynced->push_back(path);
  return true;
}

void CSmtpHelper::SyncCopies(const std::vector<std::string>& copies) {
  std::set<std::string> folders;
  for (const std::string& path : copies) folders.insert(path.substr(0, path.rfind('/')));
  for (const std::string& folder : folders) {
    if (platform::SyncFolderShared(folder)) continue;
    log_.SystemError(static_cast<std::uint32_t>(errno), "forward creates file failed!");
    trace_.Error("forward creates file failed!");
    // A copy a delivery has already taken cannot be called back; the rest go, and the
    // next pass makes every copy again from the kept message: some doubled, none lost.
    for (const std::string& path : copies) std::remove(path.c_str());
    keep_file_ = true;
    return;
  }
}

}  // namespace fm
