// The header of a queued message comes from whoever sent it, and is rewritten before every
// remote delivery. Whatever the bytes, the rewrite must end, and the internal fields the
// server adds must never leave with the message.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/outbound_header.h"
#include "mime/header_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t switches = data[0];
  std::string header(reinterpret_cast<const char*>(data + 1), size - 1);
  if (header.find("\r\n\r\n") == std::string::npos) header += "\r\n\r\n";

  fm::OutboundHeaderSettings settings;
  settings.addrcpt = switches & 1;
  settings.tracesender = (switches >> 1) & 1;
  settings.traceauthuser = (switches >> 2) & 1;
  settings.procheader = (switches >> 3) & 1;
  if ((switches >> 4) & 1) settings.replace_sender = fm::ParseSenderReplacement("a/b@example.org");
  const std::string out = fm::RewriteOutboundHeader(header, "rcpt@example.org", settings);

  for (const char* internal : {"X-Rcpt-To", "X-Sender", "Bcc", "X-FMS-TRACKID", "X-FMS-BINDIP"}) {
    std::string value;
    if (fm::GetHeader(out, internal, value)) std::abort();
  }
  return 0;
}
