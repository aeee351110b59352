/*
 * Registers the "pop3d" session factory, which builds a CIoPop3D from each session's arguments.
 */
#include "pop3/pop3_service.h"

#include "net/session_factory.h"
#include "pop3/pop3_session.h"

namespace fm {

void RegisterPop3Service() {
  RegisterSessionFactory("pop3d", [](SessionArgs args) { return std::make_shared<CIoPop3D>(std::move(args)); });
}

}  // namespace fm
