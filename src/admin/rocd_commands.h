#pragma once
// The request table of the remote-operation service: which codes exist, who may use each,
// and the routine that answers it. Routines run on a pool worker (they may touch the
// disk), one request of a connection at a time, and may change the connection's identity
// (the logins).

#include <cstdint>
#include <string>
#include <string_view>

#include "admin/rocd_login.h"

namespace fm {

class CSvrContext;
class CSession;

namespace rocd {

// Reply statuses (the first field of every reply).
enum Status : std::uint32_t {
  kOk = 0,
  kFailed = 1,        // the operation failed (a refused login among others)
  kMalformed = 2,     // the body does not have the request's layout
  kNoPermission = 3,  // the login may not do this
  kNotFound = 4,      // no such domain, account, folder, message, session or file
  kExists = 5,        // the name is taken
  kNotAvailable = 6,  // this server does not offer the operation
  kInvalid = 7,       // a value breaks a rule (a name, a password too weak, a limit)
  kLocked = 261,      // too many failed logins
};

inline constexpr std::uint32_t kNoopCode = 9;
// The requests that change who the connection is: 3, 5 and 7.
inline bool IsLoginCode(std::uint32_t code) { return code == 3 || code == 5 || code == 7; }

struct Reply {
  std::uint32_t status = kOk;
  std::string fields;  // only sent with kOk
};

inline Reply Fail(std::uint32_t status) { return Reply{status, {}}; }
inline Reply Success(std::string fields = {}) { return Reply{kOk, std::move(fields)}; }

// What a request routine works with.
struct Call {
  CSvrContext& context;
  CSession& sessions;
  Identity& identity;
  const std::string& challenge;
  const std::string& peer_ip;
  // True for clients of the local control socket, whose front end may speak for other
  // addresses (the IP field of a login is then taken as the client's).
  bool local;
  std::string_view body;
};

enum class Access {
  kAnyone,    // before a login too
  kPublic,    // every login, the public level included
  kLoggedIn,  // every login but the public level
  kSystem,    // the administrator only
};

using Handler = Reply (*)(Call& call);

struct Command {
  std::uint32_t code;
  Access access;
  Handler handler;
};

// The command of `code`, or null when the code has no command.
const Command* FindCommand(std::uint32_t code);
// Whether `identity` may send `code` with `body` at all (the login gate); a request that
// fails this gets no reply.
bool PassesGate(const Identity& identity, const Command& command, std::string_view body);

// Whether the login may use the command once past the gate (else kNoPermission).
bool Permitted(const Identity& identity, const Command& command);

// The routines, grouped by file.
Reply LoginCommand(Call& call);           // 3
Reply ResumeCommand(Call& call);          // 5
Reply DigestLoginCommand(Call& call);     // 7
Reply NoopCommand(Call& call);            // 9
Reply WebMailCommand(Call& call);         // 69
Reply ReadValueCommand(Call& call);       // 91
Reply SettingsCommand(Call& call);        // 93
Reply ContactsCommand(Call& call);        // 95
Reply MailboxRedirectCommand(Call& call); // 97
Reply SwitchesCommand(Call& call);        // 99
Reply ServiceStateCommand(Call& call);    // 101
Reply ServiceOperationCommand(Call& call);  // 103
Reply MonitorCommand(Call& call);         // 105
Reply VersionCommand(Call& call);         // 107
Reply TextCommand(Call& call);            // 109

Reply ListDomainsCommand(Call& call);     // 11
Reply ReadDomainCommand(Call& call);      // 13
Reply CreateDomainCommand(Call& call);    // 15
Reply ChangeDomainCommand(Call& call);    // 17
Reply RemoveDomainCommand(Call& call);    // 19
Reply CreateDomainAliasCommand(Call& call);  // 21
Reply DomainSettingCommand(Call& call);   // 23
Reply ListUsersCommand(Call& call);       // 25
Reply ReadUserCommand(Call& call);        // 27
Reply CreateUserCommand(Call& call);      // 29
Reply ChangeUserCommand(Call& call);      // 31
Reply RemoveUserCommand(Call& call);      // 33
Reply CreateAliasCommand(Call& call);     // 35
Reply ReadAliasCommand(Call& call);       // 37
Reply ChangeAliasCommand(Call& call);     // 39
Reply UserSettingCommand(Call& call);     // 41
Reply LookupCommand(Call& call);          // 83

Reply ListFoldersCommand(Call& call);     // 43
Reply CreateFolderCommand(Call& call);    // 45
Reply RenameFolderCommand(Call& call);    // 47
Reply RemoveFolderCommand(Call& call);    // 49
Reply FolderStatusCommand(Call& call);    // 51
Reply ListMessagesCommand(Call& call);    // 53
Reply DownloadMessageCommand(Call& call); // 55
Reply UploadMessageCommand(Call& call);   // 57
Reply RemoveMessageCommand(Call& call);   // 59
Reply CopyMessageCommand(Call& call);     // 61
Reply SetMessageFlagsCommand(Call& call); // 63
Reply ReadHeaderCommand(Call& call);      // 65

Reply ListSessionsCommand(Call& call);    // 77
Reply EndSessionCommand(Call& call);      // 79
Reply WriteSessionFileCommand(Call& call);   // 81
Reply ListSessionFilesCommand(Call& call);   // 85
Reply RemoveSessionFileCommand(Call& call);  // 87
Reply ClearSessionFilesCommand(Call& call);  // 89

}  // namespace rocd
}  // namespace fm
