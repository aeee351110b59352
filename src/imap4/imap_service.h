#pragma once
// The IMAP4 service as the server program starts it.

namespace fm {

// Registers the session factory of the "imap4d" listeners. Sessions reach the mailbox store
// and the login lockout through the server context.
void RegisterImap4Service();

}  // namespace fm
