/*
 * Builds the text of a delivery status notification: the header lines placed in front of the
 * template, the delivery-status fields for a failure or success, the original header without
 * envelope fields, the filled template and a fresh Message-ID. OneLine flattens every outside
 * value that ends up in a single header line. FillReportTemplate hands FillTemplateFields a
 * callback whose flags, kept across calls, let most variables fill only the first field asked for.
 */
#include "delivery/delivery_report.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/report_templates.h"
#include "core/text_util.h"
#include "core/unique_id.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

// Envelope and routing fields of the original that a report does not show: they name
// every recipient (Bcc included) and the paths the message took inside this server.
constexpr std::string_view kHiddenFields[] = {
    "X-FMS-Delivery-Host", "X-Approve-Status", "X-Originating-Path", "X-Sender",
    "X-Rcpt-To",           "X-FMS-ENVID",      "X-FMS-NOTIFY",       "X-ORCPT"};

constexpr std::string_view kHeaderToken = "header:";
constexpr unsigned kCounterWrap = 1000;

// Per-thread counter mixed into report Message-IDs; it runs from 0 to 999 and then wraps to 0.
thread_local unsigned worker_reports = 0;

// A value for a single header line: line breaks of a folded or hostile value are dropped,
// runs of them becoming one blank.
std::string OneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!in_break) line.push_back(' ');
      in_break = true;
      continue;
    }
    // A folded line already brings its own blank after the break.
    if (in_break && (c == ' ' || c == '\t') && !line.empty() && line.back() == ' ') line.pop_back();
    in_break = false;
    line.push_back(c);
  }
  return line;
}

void AppendPerMessageFields(std::string& out, std::string_view reporting_mta, std::string_view envelope_id) {
  out.append("Reporting-MTA: dns;").append(reporting_mta).append("\r\n");
  // A blank line ends the per-message block; Original-Envelope-ID appears only when there is one.
  if (!envelope_id.empty()) out.append("Original-Envelope-ID: ").append(envelope_id).append("\r\n");
  out.append("\r\n");
}

void AppendRecipientFields(std::string& out, std::string_view recipient, std::string_view original_id) {
  out.append("Original-Recipient: rfc822;").append(recipient);
  out.append("\r\nFinal-Recipient: rfc822;").append(recipient);
  // Ends without CRLF; each caller appends "\r\n" before its next field.
  out.append("\r\nOriginal-Message-ID: ").append(original_id);
}

}  // namespace

std::string ReportHeaderLines(const ReportEnvelope& envelope) {
  const std::string postmaster = "postmaster@" + envelope.report_domain;
  std::string out;
  out.append("Received: from SMTP32-REPORT[127.0.0.1] by ").append(envelope.report_domain);
  // The continuation is indented, so the Received line stays one folded field.
  out.append("[127.0.0.1]\r\n  (DAVAZ32); ").append(envelope.date).append("\r\n");
  out.append("X-Originating-Sender: ").append(postmaster).append("\r\n");
  out.append("Message-ID: ").append(envelope.message_id).append("\r\n");
  if (!envelope.original_id.empty()) {
    // Flattened so that a folded or broken original id cannot add header lines of its own.
    const std::string id = OneLine(envelope.original_id);
    out.append("In-Reply-To: ").append(id).append("\r\n");
    out.append("References: ").append(id).append("\r\n");
  }
  out.append("From: \"PostMaster\" <").append(postmaster).append(">\r\n");
  out.append("X-Sender: <>\r\n");
  out.append("X-FMS-Auth-User: system@").append(envelope.report_domain).append("\r\n");
  out.append("To: <").append(envelope.target).append(">\r\n");
  out.append("X-Rcpt-To: <").append(envelope.target).append(">");
  // The copy address is an envelope recipient only and does not appear in To.
  if (!envelope.copy_to.empty()) out.append(", <").append(envelope.copy_to).append(">");
  out.append("\r\n");
  out.append("Date: ").append(envelope.date).append("\r\n");
  return out;
}

std::string FailureStatusFields(const ReportedRecipient& recipient, std::string_view envelope_id,
                                std::string_view original_id, std::string_view local_mta) {
  std::string out;
  // The refusing server is named when known, else the local MTA.
  AppendPerMessageFields(out, recipient.remote_mta.empty() ? local_mta : recipient.remote_mta, envelope_id);
  AppendRecipientFields(out, recipient.address, OneLine(original_id));
  out.append("\r\nDiagnostic-Code: ").append(OneLine(recipient.reason));
  out.append("\r\nAction: failed\r\nStatus: 5.0.0\r\n");
  return out;
}

std::string SuccessStatusFields(std::string_view recipient, std::string_view envelope_id,
                                std::string_view original_id, std::string_view local_mta) {
  std::string out;
  AppendPerMessageFields(out, local_mta, envelope_id);
  AppendRecipientFields(out, recipient, OneLine(original_id));
  out.append("\r\nAction: delivered\r\nStatus: 2.0.0\r\n");
  return out;
}

std::string ReportedHeader(std::string_view header) {
  std::string shown(header);
  // Field names are compared without regard to case.
  RemoveHeaderIf(shown, [](std::string_view name) {
    return std::any_of(std::begin(kHiddenFields), std::end(kHiddenFields),
                       [&](std::string_view hidden) { return EqualsIgnoreCase(name, hidden); });
  });
  return shown;
}

std::string FillReportTemplate(std::string_view text, const ReportFill& fill) {
  bool rcpts_done = false, detail_done = false, report_done = false, original_done = false;
  // Each value but the header fields fills its first field only; later ones stay as written.
  const auto once = [](bool& done, const std::string& value) -> std::optional<std::string> {
    if (done) return std::nullopt;
    done = true;
    return value;
  };
  return FillTemplateFields(text, [&](std::string_view name) -> std::optional<std::string> {
    if (name.starts_with(kHeaderToken))
      return OneLine(HeaderValue(fill.original_header, name.substr(kHeaderToken.size())));
    if (name == "rcpts") return once(rcpts_done, fill.rcpts);
    if (name == "detail") return once(detail_done, fill.detail);
    if (name == "report_detail") return once(report_done, fill.report_detail);
    // The name is matched as spelled.
    if (name == "origninal_message") {
      if (fill.original_everywhere) return fill.original_header;
      return once(original_done, fill.original_header);
    }
    // Other names, like spent once-values, get nullopt and stay as written.
    return std::nullopt;
  });
}

std::string NewReportMessageId(std::string_view domain) {
  const unsigned worker = worker_reports;
  // The current value is used and the counter then advances, so 999 is followed by 0.
  worker_reports = (worker_reports + 1) % kCounterWrap;
  std::string id = "<";
  id.append(UniqueHexId(worker)).append("@").append(ToLowerAscii(domain)).append(">");
  return id;
}

}  // namespace fm
