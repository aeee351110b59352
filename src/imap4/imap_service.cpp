/*
 * Makes every new connection on an "imap4d" listener a CIoImap4D session built from the factory's
 * arguments.
 */
#include "imap4/imap_service.h"

#include "imap4/imap_session.h"
#include "net/session_factory.h"

namespace fm {

void RegisterImap4Service() {
  RegisterSessionFactory("imap4d",
                         [](SessionArgs args) { return std::make_shared<CIoImap4D>(std::move(args)); });
}

}  // namespace fm
