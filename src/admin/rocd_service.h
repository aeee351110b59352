#pragma once
// The remote-operation service as the root starts it: the web-session table, the "rocd"
// listener's sessions and the clients of the local control socket, which speak the same
// protocol.
//
// The control socket's own rule: a client running as root or as the server's own user
// (SO_PEERCRED) could read and write the server's files anyway, so it starts logged in as
// the administrator; any other local user must log in as on TCP.

#include <memory>

namespace fm {

class CControlPipe;
class CSvrContext;

// Creates the web-session table (with its housekeeping thread), registers the "rocd"
// session factory (unless the program registered one of its own first) and hands the
// control socket's clients to an I/O thread of their own.
// Call once, before the listeners and the control socket start. The result keeps the
// control clients' thread: release it after stopping the control socket and before
// destroying it (the clients report their end to it).
std::shared_ptr<void> StartRemoteOperation(CSvrContext& context, CControlPipe& control);

}  // namespace fm
