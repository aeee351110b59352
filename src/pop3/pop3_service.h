#pragma once
// The POP3 service as the server program starts it.

namespace fm {

// Registers the session factory of the "pop3d" listeners. Sessions reach the mailbox store
// and the login lockout through the server context.
void RegisterPop3Service();

}  // namespace fm
