#pragma once
// Which session class serves which service. Each service registers its factory once at
// start ("smtpd", "pop3d", "imap4d", "rocd"); a listener creates the session of its
// service for every admitted connection. A service without a factory is not started.

#include <functional>
#include <memory>
#include <string_view>

#include "net/io_session.h"

namespace fm {

using SessionFactory = std::function<std::shared_ptr<CIoSession>(SessionArgs args)>;

// Registers (or replaces) the factory of `service`. Call before listeners start.
void RegisterSessionFactory(std::string_view service, SessionFactory factory);
// The factory of `service`; an empty function when none is registered.
SessionFactory FindSessionFactory(std::string_view service);

}  // namespace fm
