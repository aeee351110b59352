/*
 * Looks up request codes in a fixed table and decides, in two stages, who may run them.
 * FindCommand binary-searches the table by code. PassesGate is the silent login gate: kAnyone
 * commands pass for everyone, unauthenticated callers are turned away from the rest, and the
 * public level is confined to kPublic commands, with one more restriction on code 91 taken from
 * its body. Permitted is the later check, whose refusal becomes kNoPermission.
 */
#include "admin/rocd_commands.h"

#include <algorithm>
#include <array>

#include "admin/rocd_frame.h"

namespace fm::rocd {

namespace {

// In code order.
constexpr std::array kCommands = {
    Command{3, Access::kAnyone, LoginCommand},
    Command{5, Access::kAnyone, ResumeCommand},
    Command{7, Access::kAnyone, DigestLoginCommand},
    Command{9, Access::kAnyone, NoopCommand},
    Command{11, Access::kLoggedIn, ListDomainsCommand},
    Command{13, Access::kLoggedIn, ReadDomainCommand},
    Command{15, Access::kSystem, CreateDomainCommand},
    Command{17, Access::kSystem, ChangeDomainCommand},
    Command{19, Access::kSystem, RemoveDomainCommand},
    Command{21, Access::kSystem, CreateDomainAliasCommand},
    Command{23, Access::kLoggedIn, DomainSettingCommand},
    Command{25, Access::kLoggedIn, ListUsersCommand},
    Command{27, Access::kLoggedIn, ReadUserCommand},
    Command{29, Access::kLoggedIn, CreateUserCommand},
    Command{31, Access::kLoggedIn, ChangeUserCommand},
    Command{33, Access::kLoggedIn, RemoveUserCommand},
    Command{35, Access::kLoggedIn, CreateAliasCommand},
    Command{37, Access::kLoggedIn, ReadAliasCommand},
    Command{39, Access::kLoggedIn, ChangeAliasCommand},
    Command{41, Access::kLoggedIn, UserSettingCommand},
    Command{43, Access::kLoggedIn, ListFoldersCommand},
    Command{45, Access::kLoggedIn, CreateFolderCommand},
    Command{47, Access::kLoggedIn, RenameFolderCommand},
    Command{49, Access::kLoggedIn, RemoveFolderCommand},
    Command{51, Access::kLoggedIn, FolderStatusCommand},
    Command{53, Access::kLoggedIn, ListMessagesCommand},
    Command{55, Access::kLoggedIn, DownloadMessageCommand},
    Command{57, Access::kLoggedIn, UploadMessageCommand},
    Command{59, Access::kLoggedIn, RemoveMessageCommand},
    Command{61, Access::kLoggedIn, CopyMessageCommand},
    Command{63, Access::kLoggedIn, SetMessageFlagsCommand},
    Command{65, Access::kLoggedIn, ReadHeaderCommand},
    Command{69, Access::kLoggedIn, WebMailCommand},
    Command{77, Access::kSystem, ListSessionsCommand},
    Command{79, Access::kLoggedIn, EndSessionCommand},
    Command{81, Access::kLoggedIn, WriteSessionFileCommand},
    Command{83, Access::kLoggedIn, LookupCommand},
    Command{85, Access::kLoggedIn, ListSessionFilesCommand},
    Command{87, Access::kLoggedIn, RemoveSessionFileCommand},
    Command{89, Access::kLoggedIn, ClearSessionFilesCommand},
    Command{91, Access::kPublic, ReadValueCommand},
    Command{93, Access::kSystem, SettingsCommand},
    Command{95, Access::kLoggedIn, ContactsCommand},
    Command{97, Access::kLoggedIn, MailboxRedirectCommand},
    Command{99, Access::kSystem, SwitchesCommand},
    Command{101, Access::kSystem, ServiceStateCommand},
    Command{103, Access::kSystem, ServiceOperationCommand},
    Command{105, Access::kSystem, MonitorCommand},
    Command{107, Access::kAnyone, VersionCommand},
    Command{109, Access::kPublic, TextCommand},
};

// The one setting name that code 91 refuses to public-level callers at the gate; every other name
// passes, and other levels are never compared against it.
constexpr std::string_view kHiddenFromPublic = "security/password_level";

}  // namespace

const Command* FindCommand(std::uint32_t code) {
  // lower_bound needs the table sorted by code, so the rows must stay in ascending order; it
  // yields the first row whose code is not below `code`. An absent code such as 67 lands on the 69
  // row, fails the equality test, and gives null.
  auto found = std::lower_bound(kCommands.begin(), kCommands.end(), code,
                                [](const Command& command, std::uint32_t wanted) { return command.code < wanted; });
  return found != kCommands.end() && found->code == code ? &*found : nullptr;
}

bool PassesGate(const Identity& identity, const Command& command, std::string_view body) {
  if (command.access == Access::kAnyone) return true;
  if (!identity.authenticated) return false;
  // A public-level caller here is authenticated but may only use kPublic commands. For code 91 the
  // body's leading text is parsed just far enough to compare the name; a body too short for it
  // leaves `name` empty, and the comparison alone decides.
  if (identity.level == kLevelPublic) {
    if (command.access != Access::kPublic) return false;
    if (command.code == 91) {
      std::string name;
      BodyReader(body).Text(name);
      return name != kHiddenFromPublic;
    }
  }
  // Every authenticated non-public level passes the gate whatever the access; the finer split is
  // left to Permitted.
  return true;
}

bool Permitted(const Identity& identity, const Command& command) {
  // kAnyone and kPublic fall to the default and are always permitted; kSystem needs level 1
  // exactly, and kLoggedIn takes any authenticated level except public, so domain administrators
  // and users pass it.
  switch (command.access) {
    case Access::kSystem:
      return identity.level == kLevelSystem;
    case Access::kLoggedIn:
      return identity.authenticated && identity.level != kLevelPublic;
    default:
      return true;
  }
}

}  // namespace fm::rocd
