#pragma once
// The text of delivery status notifications (RFC 3464): the report's own header lines, the
// machine-readable delivery-status fields, the copy of the original header shown in the
// report, and the filling of the failure and success templates. Pure functions; deciding
// whether and to whom a report goes is the delivery worker's business.

#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

// The header lines a report carries in front of its template.
struct ReportEnvelope {
  std::string report_domain;  // the postmaster's domain
  std::string target;         // who the report is for
  std::string copy_to;        // an address that gets a copy, "" for none
  std::string message_id;     // the report's own, with angle brackets
  std::string original_id;    // the Message-ID of the reported message, "" when it had none
  std::string date;           // RFC 2822 date
};

// The lines above the template: a Received line, the postmaster as From and origin, the
// target in To. The report travels with the null sender (RFC 3464), marked as the
// server's own mail; X-Rcpt-To names the target and the copy address.
std::string ReportHeaderLines(const ReportEnvelope& envelope);

// What one notification says about one recipient.
struct ReportedRecipient {
  std::string address;
  std::string reason;      // failures: the reason without the remote server's part
  std::string remote_mta;  // failures: the server that refused, "" when decided here
};

// The message/delivery-status body. Its per-message part always names a reporting MTA (the
// remote server that gave the failure, else `local_mta`), so that parsers never mistake the
// recipient fields for message fields.
std::string FailureStatusFields(const ReportedRecipient& recipient, std::string_view envelope_id,
                                std::string_view original_id, std::string_view local_mta);
std::string SuccessStatusFields(std::string_view recipient, std::string_view envelope_id,
                                std::string_view original_id, std::string_view local_mta);

// The original header as a report shows it: without the envelope and routing fields that
// would reveal other recipients or internal paths.
std::string ReportedHeader(std::string_view header);

// The variables of a report template.
struct ReportFill {
  std::string rcpts;
  std::string detail;
  std::string report_detail;
  std::string original_header;  // "{$origninal_message}" and the "{$header:...}" values
  bool original_everywhere = false;
};

// One pass over `text`: "{$rcpts}", "{$detail}" and "{$report_detail}" are replaced at their
// first occurrence, "{$origninal_message}" at the first or (original_everywhere) at every
// one, and each "{$header:name}" by that field of the original (unfolded, "" when absent).
// Text put in is never searched again, so a header value cannot pull in other variables.
std::string FillReportTemplate(std::string_view text, const ReportFill& fill);

// A new report Message-ID "<md5hex@domain>", lower case, from the process counter, the
// clock, the thread, the process and the worker's own counter.
std::string NewReportMessageId(std::string_view domain);

}  // namespace fm
