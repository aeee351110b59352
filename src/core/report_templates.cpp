/*
 * Holds the built-in text of each report and notification message, and hands out either an
 * operator's copy from the conf folder or that built-in text. kTemplates ties each ReportTemplate
 * value to its file name and its built-in text, and TemplateFileName and BuiltinTemplateText index
 * it by the enum value. CReportTemplates::Get loads a template under its mutex on first request
 * and caches it in a slot per template. FillTemplateFields then replaces each "{$name}" field in a
 * template's text through a callback that the caller supplies.
 */
#include "core/report_templates.h"

#include "platform/file_util.h"

namespace fm {

namespace {

// The boundaries are fixed per template and the wording (typos included) is what
// recipients and their filters have always seen, so both stay as they are.
// failure_report.txt
constexpr const char* kFailureReportText =
    "Subject: Delivery Notification (failure) for {$rcpts}\r\n"
    "Auto-Submitted: auto-generated (failure)\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC0\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC0\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "Your message could not be delivered to the following address(es):\r\n\r\n"
    "{$detail}\r\n\r\n"
    "Original message follows.\r\n\r\n"
    "{$origninal_message}\r\n"
    "\r\n------=_NextMime_000_0026_01C37D59.97738EC0\r\n"
    "Content-Type: message/delivery-status\r\n\r\n"
    "{$report_detail}\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC0\r\n"
    "Content-Type: message/rfc822\r\n\r\n"
    "{$origninal_message}\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC0--\r\n";

// success_report.txt
constexpr const char* kSuccessReportText =
    "Subject: Delivery Notification (success) for {$rcpts}\r\n"
    "Auto-Submitted: auto-generated (success)\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC1\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC1\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "Your message has been delivered to the following address(es) successfully:\r\n\r\n"
    "{$detail}\r\n"
    "Original message follows.\r\n\r\n"
    "{$origninal_message}\r\n"
    "\r\n------=_NextMime_000_0026_01C37D59.97738EC1\r\n"
    "Content-Type: message/delivery-status\r\n\r\n"
    "{$report_detail}\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC1--\r\n";

// quota_report.txt
constexpr const char* kQuotaReportText =
    "Subject: Out of Quota: Delivery Notification (failure)\r\n"
    "Auto-Submitted: auto-generated (failure)\r\n"
    "X-FMS-Quota: High\r\n"
    "X-Priority: 1\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC0\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC0\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"utf-8\"\r\n\r\n"
    "Your mailbox is out of quota limit!\r\nPlease clean your mailbox as soon as possible.\r\nThe following message could not be delivered to you:\r\n\r\n"
    "{$detail}\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC0--\r\n";

// reportvirus.txt
constexpr const char* kReportvirusText =
    "Subject: Attachments was prohibited in your E-mail\r\n"
    "Auto-Submitted: auto-generated\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC2\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC2\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "Our mail system received an E-mail from your email address which\r\n has the following attachment:\r\n"
    "\r\n[{$attachment}]\r\n\r\n"
    "Above attachment is prohibited by the Anti-Virus System, so your E-mail\r\n"
    "couldn't be delivered to the following recipients:\r\n"
    "\r\n{$rcpts}\r\n"
    "\r\n\r\n"
    "If you didn't send the E-mail, please ignore above information and sorry\r\n"
    "for the inconvenience to you.\r\n\r\n"
    "Original message follows.\r\n\r\n"
    "{$origninal_message}\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC2--\r\n";

// confirm_nospam.txt
constexpr const char* kConfirmNospamText =
    "Subject: Pending message({$uidl}) confirm\r\n"
    "Auto-Submitted: auto-generated\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC4\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC4\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "Our mail system received an E-mail from your email address:\r\n\r\n"
    "From: {$header:from}\r\n"
    "To: {$header:to}\r\n"
    "Subject: {$header:subject}\r\n"
    "Final-To: {$final-to}\r\n\r\n"
    "Because the user set the anti-spam level to only accept the E-mail \r\n"
    "from confirmed address if the email content is distrustful, so your\r\n"
    "E-mail was suspended by our system temporarily.\r\n\r\n"
    "A. If you didn't send the E-mail, please ignore above information.\r\n\r\n"
    "B. If you did send the E-mail, please reply this E-mail in 48hours, then\r\n"
    "our mail system will continue to delivery the E-mail. Please make sure\r\n"
    "the subject contains {$uidl}.\r\n\r\n"
    "Thanks for your patience and sorry for the inconvenience to you.\r\n\r\n"
    "Original message follows.\r\n\r\n"
    "{$origninal_message}\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC4--\r\n";

// lock_report.txt
constexpr const char* kLockReportText =
    "From: System <>\r\n"
    "Subject: Access Limited ({$lock_type}) for {$user}\r\n"
    "Auto-Submitted: auto-generated (failure)\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"utf-8\"\r\n\r\n"
    "User account {$user} is disabled or limited to access SMTP service\r\ndue to out of traffic control.\r\n"
    "Please click the following URL or open it in browser to unlock the limit:\r\n\r\n"
    "{$unlock}\r\n\r\n";

// notification_login.txt
constexpr const char* kNotificationLoginText =
    "Subject: Security Notification for {$source}\r\n"
    "Auto-Submitted: auto-generated\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC1\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC1\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "The following user or IP is disabled due to too many failure logon:\r\n\r\n"
    "{$source}\r\n"
    "\r\n------=_NextMime_000_0026_01C37D59.97738EC1--\r\n";

// list_confirm.txt
constexpr const char* kListConfirmText =
    "Subject: Subscribe({$uidl}) your email to {$list} confirm\r\n"
    "Auto-Submitted: auto-generated\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC5\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC5\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "Our mail system received an E-mail from your email address to requst:\r\n\r\n"
    "Add [{$subscriber}]\r\n"
    "to the mailing list: [{$list}].\r\n\r\n"
    "A. If you didn't send the subscription request, please ignore above\r\n"
    "information.\r\n\r\n"
    "B. If you ensure that you subscribed this mailing list, then please\r\n"
    "reply this E-mail in 24 hours and please make sure the subject\r\n"
    "contains {$uidl}, then our mail system will add your\r\n"
    "email address to the mailing list.\r\n\r\n"
    "Thanks for your patience and sorry for the inconvenience to you.\r\n\r\n"
    "Original message follows.\r\n\r\n"
    "{$origninal_message}\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC5--\r\n";

// list_success.txt
constexpr const char* kListSuccessText =
    "Subject: Your email ({$subscriber}) has been added to {$list}\r\n"
    "Auto-Submitted: auto-generated\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC6\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC6\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "Your email address: {$subscriber}\r\n"
    "has been added to mailing list: {$list}\r\n\r\n"
    "You will receive every email to this mailing list.\r\n\r\n"
    "To unsubscribe your email address from the mailing list, please\r\n"
    "email to {$list} with subject: {$unsubscribekey}\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC6--\r\n";

// list_remove.txt
constexpr const char* kListRemoveText =
    "Subject: Your email ({$subscriber}) has been removed from {$list}\r\n"
    "Auto-Submitted: auto-generated\r\n"
    "X-Priority: 3\r\n"
    "X-Mailer: Ferrymail Mail System\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=delivery-status;\r\n"
    "\tboundary=\"----=_NextMime_000_0026_01C37D59.97738EC7\"\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC7\r\n"
    "Content-Type: text/plain;\r\n"
    "\tcharset=\"iso-8859-1\"\r\n\r\n"
    "Your email address: {$subscriber}\r\n"
    "has been removed from mailing list: {$list}\r\n\r\n"
    "You'll never receive the newsletter from this mailing list.\r\n\r\n"
    "To subscribe your email address to the mailing list again, please\r\n"
    "email to {$list} with subject: {$subscribekey}\r\n\r\n"
    "------=_NextMime_000_0026_01C37D59.97738EC7--\r\n";
// One row of the lookup table: the name the operator's override file has in the conf folder, and
// the built-in text used when that file can't be read.
struct TemplateInfo {
  const char* file_name;
  const char* text;
};

// Rows follow the order of the ReportTemplate values, because every lookup uses the enum value as
// the index; a new template needs its enumerator and its row at the same position.
constexpr std::array<TemplateInfo, kReportTemplateCount> kTemplates{{
    {"failure_report.txt", kFailureReportText},
    {"success_report.txt", kSuccessReportText},
    {"quota_report.txt", kQuotaReportText},
    {"reportvirus.txt", kReportvirusText},
    {"confirm_nospam.txt", kConfirmNospamText},
    {"lock_report.txt", kLockReportText},
    {"notification_login.txt", kNotificationLoginText},
    {"list_confirm.txt", kListConfirmText},
    {"list_success.txt", kListSuccessText},
    {"list_remove.txt", kListRemoveText},
}};

}  // namespace

// The index is used as is, so `which` must be one of the defined ReportTemplate values.
const char* TemplateFileName(ReportTemplate which) {
  return kTemplates[static_cast<std::size_t>(which)].file_name;
}

// Returns the compiled-in text whatever the conf folder holds; Get falls back to it when reading
// the file fails.
const char* BuiltinTemplateText(ReportTemplate which) {
  return kTemplates[static_cast<std::size_t>(which)].text;
}

// The folder is stored as given and joined with a template's file name on first use; nothing is
// read here.
CReportTemplates::CReportTemplates(std::string conf_folder) : conf_folder_(std::move(conf_folder)) {}

// Returns the cached text by value, so callers can fill it in after the lock is released.
std::string CReportTemplates::Get(ReportTemplate which) {
  // One mutex guards all slots, so two threads asking for the same template at once read its file
  // only once.
  std::lock_guard lock(mutex_);
  // Slots are indexed by the enum value, the same way as kTemplates.
  auto& slot = slots_[static_cast<std::size_t>(which)];
  // An empty slot means the template has not been loaded yet; once it is filled, later calls to
  // Get return the cached text without reading the file again.
  if (!slot) {
    std::string text;
    // The file name comes from kTemplates, so an override must use exactly that name, e.g.
    // conf_folder_ + "/failure_report.txt".
    const std::string path = conf_folder_ + "/" + TemplateFileName(which);
    // Any status other than kOk, whatever its cause, discards what was read and uses the built-in
    // text instead.
    if (platform::ReadWholeFile(path, text, kMaxTemplateFileBytes) != platform::ReadStatus::kOk)
      text = BuiltinTemplateText(which);
    // The fallback text is cached as well, so a missing file is looked for only once per template.
    slot = std::move(text);
  }
  return *slot;
}

// `value` is asked for each field name found between "{$" and the next "}", and returns the text
// to put in its place, or nothing to leave the field as it is.
std::string FillTemplateFields(std::string_view text, const TemplateField& value) {
  std::string out;
  out.reserve(text.size());
  // `at` is the first byte of `text` not yet copied to `out`.
  std::size_t at = 0;
  while (at < text.size()) {
    // Each search starts after the last replacement, so text returned by `value` is never scanned
    // for fields again, even when it contains "{$".
    const std::size_t open = text.find("{$", at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open + 2);
    // With no further "{$", or no closing brace after it, the rest of the text is copied unchanged
    // by the append after the loop.
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    // The name is everything up to the first "}", blanks included; for "{$header:from}" the
    // callback receives "header:from".
    if (std::optional<std::string> filled = value(text.substr(open + 2, close - open - 2))) {
      out.append(*filled);
      at = close + 1;
    } else {
      // A refused field keeps its "{$" and scanning restarts just after it, so a field nested
      // inside is still found: in "{$a{$b}", if the callback refuses "a{$b", then "{$" and "a" are
      // copied and "{$b}" is filled.
      out.append(text.substr(open, 2));
      at = open + 2;
    }
  }
  // Copies whatever follows the last field handled, or the whole text when it had none.
  out.append(text.substr(at));
  return out;
}

}  // namespace fm
