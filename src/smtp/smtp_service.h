#pragma once
// The SMTP receiving service as the server program starts it.

namespace fm {

// Registers the session factory of the "smtpd" listeners. Sessions reach the mailbox store
// and the login lockout through the server context.
void RegisterSmtpService();

}  // namespace fm
