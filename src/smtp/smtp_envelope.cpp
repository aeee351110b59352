#include "smtp/smtp_envelope.h"

namespace fm {

void ResetEnvelope(const SmtpClient& client, SmtpEnvelope& envelope) {
  // A fresh object rather than field-by-field clearing, so a field added later cannot be
  // forgotten here and leak from one message into the next.
  envelope = SmtpEnvelope{};
  envelope.notes =
      "ip=" + client.ip + "; relayallowed=" + (client.relay_allowed ? "true;\r\n\t" : "false;\r\n\t");
  if (client.authenticated) envelope.notes += "authuser=" + client.auth_user + ";\r\n\t";
}

}  // namespace fm
