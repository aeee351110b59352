/*
 * Puts a message held for approval back on the queue: it reads the stored file, drops the store's
 * own first line, and rebuilds the envelope from the message's own X-Originating headers. Only
 * after the queue file is written does it set the released flag on the held copy.
 */
#include "imap4/imap_approval.h"

#include "core/text_util.h"
#include "delivery/queue_writer.h"
#include "mime/header_fields.h"
#include "platform/file_util.h"
#include "store/mail.h"
#include "store/mail_flags.h"

namespace fm {
namespace {

constexpr int kReleased = 0x10;

}  // namespace

bool ReleaseHeldMessage(CMail& mail, std::string_view approver, const std::string& queue_folder,
                        CMailFlags& overlay) {
  std::string message;
  if (platform::ReadWholeFile(mail.get_Path(), message) != platform::ReadStatus::kOk) return false;
  // The store's own first line describes the file, not the message.
  if (message.starts_with("X-Mime-Parser")) message.erase(0, message.find('\n') + 1);
  const std::string recipients = Trim(HeaderValue(message, "X-Originating-Path"));
  // Without X-Originating-Path this is not a held message.
  if (recipients.empty()) return false;
  const std::string sender = Trim(HeaderValue(message, "X-Originating-Sender"), " \t\r\n<>");
  // The old envelope and status headers go, so the new envelope carries the only copies.
  for (std::string_view name : {"X-Approve-Status", "X-Originating-Path", "X-Sender", "X-Rcpt-To"})
    RemoveHeader(name, message, true);
  std::string envelope =
      "X-Sender: <" + sender + ">\r\nX-Rcpt-To: " + recipients + "\r\nX-Approve-Status: by ";
  envelope.append(approver).append("\r\n");
  // An empty queue name means the write failed; the flags are then left untouched.
  if (WriteQueueText(queue_folder, envelope + message).empty()) return false;
  const int flags = ReadMessageFlags(mail, overlay);
  // A negative flag read counts as no flags, so the result is just 0x10.
  WriteMessageFlags(mail, (flags < 0 ? 0 : flags) | kReleased, overlay);
  return true;
}

}  // namespace fm
