#include "admin/rocd_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include "admin/rocd_session.h"
#include "admin/web_session.h"
#include "core/control_pipe.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "net/io_thread.h"
#include "net/session_factory.h"
#include "store/mail_store.h"
#include "store/user.h"

namespace fm {

namespace {

// Where a session's uploads go: under the account folder, or the program folder's
// "temp/st/sf" for the administrator. "" when the owner does not exist.
std::string FileStoreOf(CSvrContext& context, const SessionRecord& record) {
  if (record.domain.empty())
    return EqualsIgnoreCase(record.user, rocd::kSystemAccount) ? context.ProgramFolder() + "/temp/st/sf" : std::string();
  auto user = CUser::Open(context.MailStore()->Store(), record.domain, record.user);
  if (!user || user->get_IsAlias() != 0) return "";
  return user->Folder() + "/sf";
}

// The I/O thread of the control socket's clients and the web sessions they use.
// Every connection keeps the session table alive, so a request still on a worker at
// shutdown never outlives it.
struct RemoteOperation {
  explicit RemoteOperation(CSvrContext& context)
      : sessions(std::make_shared<CSession>(
            context.Config(), context.ProgramFolder() + "/temp/" + kSessionFileName,
            [&context](const SessionRecord& record) { return FileStoreOf(context, record); })) {}
  std::shared_ptr<CSession> sessions;
  CIoThread control_io;
  bool io_started = false;  // the control thread starts it with the first client
};

bool IsServerUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == ::geteuid();
}

}  // namespace

std::shared_ptr<void> StartRemoteOperation(CSvrContext& context, CControlPipe& control) {
  auto service = std::make_shared<RemoteOperation>(context);
  service->sessions->StartHousekeeping();
  RemoteOperation* shared = service.get();

  // A program that registered its own "rocd" sessions first (a test frame) keeps them.
  if (!FindSessionFactory("rocd")) {
    RegisterSessionFactory("rocd", [sessions = shared->sessions](SessionArgs args) {
      return std::make_shared<CIoRocd>(std::move(args), sessions, false);
    });
  }

  control.SetClientStarter([shared, &context](platform::UniqueFd client, std::function<void()> release) {
    if (!shared->io_started) {
      if (!shared->control_io.Start()) return false;
      shared->io_started = true;
    }
    rocd::Identity identity;
    if (IsServerUser(client.get())) identity = rocd::Identity{rocd::kSystemAccount, "", rocd::kLevelSystem, true, ""};
    SessionArgs args;
    args.context = &context;
    args.io = &shared->control_io;
    args.socket = std::move(client);
    args.service = "rocd";
    args.peer_ip = "127.0.0.1";
    shared->control_io.AddSession(
        std::make_shared<CIoRocd>(std::move(args), shared->sessions, true, std::move(identity), std::move(release)));
    return true;
  });
  return service;
}

}  // namespace fm
