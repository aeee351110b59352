#include "smtp/smtp_envelope.h"

#include "core/text_util.h"
#include "smtp/smtp_address.h"

namespace fm {

void ResetEnvelope(const SmtpClient& client, SmtpEnvelope& envelope) {
  // A fresh object rather than field-by-field clearing, so a field added later cannot be
  // forgotten here and leak from one message into the next.
  envelope = SmtpEnvelope{};
  envelope.notes =
      "ip=" + client.ip + "; relayallowed=" + (client.relay_allowed ? "true;\r\n\t" : "false;\r\n\t");
  if (client.authenticated) envelope.notes += "authuser=" + client.auth_user + ";\r\n\t";
}

int RecipientsOutsideDomain(const SmtpEnvelope& envelope, std::string_view domain) {
  int count = 0;
  for (const auto& recipient : envelope.recipients)
    if (!EqualsIgnoreCase(DomainOf(recipient.first), domain)) ++count;
  return count;
}

}  // namespace fm
