// FerrymailSvr with an echo session behind every listener, so the end-to-end tests can
// drive admission, limits, TLS and time-outs through the real frame before (and
// independently of) the protocol services.

#include "app/server_main.h"
#include "net/session_factory.h"
#include "support/echo_session.h"

int main(int argc, char** argv) {
  for (const char* service : {"smtpd", "pop3d", "imap4d", "rocd"})
    fm::RegisterSessionFactory(service, [](fm::SessionArgs args) {
      return std::make_shared<fm::test::EchoSession>(std::move(args));
    });
  return fm::RunServer(argc, argv);
}
