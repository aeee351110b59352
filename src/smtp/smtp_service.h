#pragma once
// The SMTP receiving service as the server program starts it.

#include <functional>
#include <memory>

namespace fm {

class CSvrContext;
class ISmtpChecks;

// Builds the checks every session of one server shares (blocklists, SPF, ...). The
// service calls it once, for the first session, and hands the result to the context to
// keep for the server's lifetime.
using SmtpChecksFactory = std::function<std::shared_ptr<ISmtpChecks>(CSvrContext& context)>;

// Registers the session factory of the "smtpd" listeners. Sessions reach the mailbox store
// and the login lockout through the server context, the anti-spam checks through
// `make_checks`.
void RegisterSmtpService(SmtpChecksFactory make_checks);

}  // namespace fm
