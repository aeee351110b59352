// A delivery report quotes the header of the message it reports on, and its NOTIFY, ENVID
// and Message-ID came from the sender. Whatever the bytes, filling a report must end, and
// the report's own header lines must stay well-formed lines.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/report_templates.h"
#include "delivery/delivery_report.h"
#include "delivery/dsn_fields.h"
#include "mime/header_fields.h"

namespace {

void CheckLines(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) std::abort();
    if (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string header(reinterpret_cast<const char*>(data), size);
  if (header.find("\r\n\r\n") == std::string::npos) header += "\r\n\r\n";

  const std::string envid = fm::EnvelopeIdOf(header);
  if (envid.find_first_of("\r\n") != std::string::npos) std::abort();
  (void)fm::NotifyOf(header, "a@b");
  const fm::FailureText failure = fm::SplitFailureText(header);

  fm::ReportEnvelope envelope{"d.test", "s@x", "", "<n@d.test>", fm::HeaderValue(header, "Message-ID"),
                              "now"};
  CheckLines(fm::ReportHeaderLines(envelope));
  const std::string fields =
      fm::FailureStatusFields({"r@x", failure.reason, ""}, envid, envelope.original_id, "here.test");
  CheckLines(fields);

  fm::ReportFill fill{"<r@x>", "detail", fields, fm::ReportedHeader(header), true};
  (void)fm::FillReportTemplate(fm::BuiltinTemplateText(fm::ReportTemplate::kFailure), fill);
  (void)fm::FillReportTemplate(header, fill);
  return 0;
}
