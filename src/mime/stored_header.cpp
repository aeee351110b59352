/*
 * Rewrites a message header block before it is stored in a mailbox. Inbound-only fields are
 * removed, a spam mark is put into the subject, approval and trace fields are kept or dropped by
 * the approval status and settings, and a Date is added when nothing else dates the message.
 */
#include "mime/stored_header.h"

#include <ctime>

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "mime/mail_dates.h"

namespace fm {
namespace {

// Fields that only mean something to the server on the way in, or that the recipient must
// not see.
constexpr std::string_view kInboundOnly[] = {
    "X-Mime-Parser", "Bcc", "X-FMS-BINDIP", "X-FMS-ENVID", "X-FMS-NOTIFY", "X-FMS-SPAM-MARK", "X-ORCPT"};
// Kept while a message waits for approval ("X-Approve-Status: U"), which needs them.
constexpr std::string_view kApprovalOnly[] = {"X-Approve-Status", "X-Originating-Path",
                                              "X-FMS-Delivery-Host"};

// Presence only: a field with an empty value still counts.
bool Has(std::string_view header, std::string_view name) {
  std::string value;
  return GetHeader(header, name, value);
}

}  // namespace

std::size_t HeaderBlockSize(std::string_view message) {
  std::size_t end = message.find("\r\n\r\n");
  // "A\r\n\r\nB" finds the break at 1 and returns 5, the size of "A" plus its four break bytes.
  if (end != std::string_view::npos) return end + 4;
  end = message.find("\n\n");
  if (end != std::string_view::npos) return end + 2;
  return message.size();
}

void EditHeaderForStore(std::string& header, const StoreEdits& edits) {
  for (std::string_view name : kInboundOnly) RemoveHeader(name, header, true);

  if (!edits.notspam) {
    std::string subject;
    GetHeader(header, "Subject", subject);
    // With no Subject field, ReplaceHeader fails and a Subject holding only the mark is added.
    if (!ReplaceHeader(header, "Subject", "*SPAM* " + subject)) AddHeader("Subject", "*SPAM* ", header);
  }

  std::string approval;
  GetHeader(header, "X-Approve-Status", approval);
  // Case is ignored, so "u" also marks the message as awaiting approval.
  const bool awaiting_approval = EqualsIgnoreCase(approval, "U");
  if (!awaiting_approval)
    for (std::string_view name : kApprovalOnly) RemoveHeader(name, header, true);
  // Removed only when its replacement field exists, so a message never loses both.
  if (Has(header, "From")) RemoveHeader("X-Sender", header, true);
  if (Has(header, "To")) RemoveHeader("X-Rcpt-To", header, true);

  if (edits.trace_auth_user) {
    std::string user;
    // Keeps what comes before the first ";", trimmed: " name ; x" becomes "name".
    if (!awaiting_approval && GetHeader(header, "X-FMS-Auth-User", user))
      ReplaceHeader(header, "X-FMS-Auth-User",
                    TrimView(std::string_view(user).substr(0, user.find(';')), " \t\r\n;"));
  } else {
    RemoveHeader("X-Originating-To", header, true);
    if (!awaiting_approval) RemoveHeader("X-FMS-Auth-User", header, true);
  }

  // Dated only when neither a Received nor a Date field can date it.
  if (!Has(header, "Received") && !Has(header, "Date"))
    AddHeader("Date", FormatDate(std::time(nullptr)), header);
}

}  // namespace fm
