// ferrymail-admin user ... and alias ...: accounts, passwords and alias members.

#include "admin/account_events.h"
#include "app/admin_commands.h"
#include "core/text_util.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/password_level.h"
#include "store/records.h"
#include "store/user.h"
#include "store/user_collection.h"

namespace fm::admin {

namespace {

// The limit is repeated in the error text of NewPassword; change both together.
constexpr std::size_t kMaxPassword = 32;

AddressParts ParseAccount(const std::string& address) {
  AddressParts parts;
  // Addresses that SplitAddress accepts but that carry a detail part are refused, so only plain
  // user@domain passes.
  if (!SplitAddress(address, parts) || !parts.detail.empty())
    throw CommandError{"\"" + address + "\" is not a valid account address (user@domain)"};
  return parts;
}

std::unique_ptr<CDomain> OpenAccountDomain(AdminContext& context, const AddressParts& parts) {
  auto domain = CDomain::Open(context.Store(), parts.domain);
  if (!domain) throw CommandError{"no domain " + parts.domain};
  // Accounts and aliases cannot be created in, or removed from, an alias domain. Both are refused
  // here.
  if (domain->get_IsAlias()) throw CommandError{parts.domain + " is an alias domain: add accounts to its real domain"};
  return domain;
}

std::unique_ptr<CUser> OpenAccount(AdminContext& context, const std::string& address) {
  const AddressParts parts = ParseAccount(address);
  auto user = CUser::Open(context.Store(), parts.domain, parts.user);
  if (!user) throw CommandError{"no account " + address};
  return user;
}

// The new password from --password, --password-stdin or the given word, checked against
// the server's strength rule.
std::string NewPassword(AdminContext& context, const Args& args, const std::string* word) {
  std::string password;
  // The precedence is --password-stdin, then --password, then the positional word. With "passwd
  // a@b pw --password-stdin", the password is read from input and pw is ignored. UserAdd passes no
  // word, so it must use an option.
  if (args.Has("password-stdin")) {
    password = ReadSecretLine(context.in);
  } else if (args.Has("password")) {
    password = args.Option("password");
  } else if (word != nullptr) {
    password = *word;
  } else {
    throw UsageError{"give the password with --password or --password-stdin"};
  }
  // Length is checked before strength, and it counts bytes, so a character of several bytes counts
  // more than once.
  if (password.size() > kMaxPassword) throw CommandError{"passwords are at most 32 characters"};
  // The level is read from the configuration on each call. The message spells out what each level
  // demands.
  const int level = context.Config().GetInt("security/password_level");
  if (!CheckPasswordLevel(password, level))
    throw CommandError{"the password is too weak for security/password_level " + std::to_string(level) +
                       " (at least 6 characters without spaces; level 1 also needs a letter and a digit, level 2 "
                       "8 characters with upper-case, lower-case and a digit, level 3 also one of ~!@#$%^&*()_+|)"};
  return password;
}

void UserAdd(AdminContext& context, const Args& args) {
  const AddressParts parts = ParseAccount(args.words[0]);
  auto domain = OpenAccountDomain(context, parts);
  // The name is free only when no account of it exists. An alias of that name also blocks it.
  if (CUser::Open(context.Store(), parts.domain, parts.user)) throw CommandError{"account " + args.words[0] + " exists already"};
  CUserCollection& users = domain->get_Users();
  const int max_users = domain->get_MaxUsers();
  // A limit of zero or less means no limit. With a limit of 5 and 5 accounts already counted, the
  // add is refused.
  if (max_users > 0 && users.get_Count(true) >= max_users)
    throw CommandError{"domain " + parts.domain + " has its maximum of " + std::to_string(max_users) + " accounts"};
  // The password is read only after the address, domain, duplicate and limit checks pass, so a
  // refused add does not consume stdin.
  const std::string password = NewPassword(context, args, nullptr);
  CUser* user = users.Add(parts.user, args.Option("first"), args.Option("last"), password,
                          args.Has("disabled") ? 0 : 1, args.Number("max-message-kb").value_or(0),
                          args.Number("max-mbx-kb").value_or(0), kUserSizeUnitFlag);
  if (user == nullptr) throw CommandError{"account " + args.words[0] + " could not be created"};
  // The event is raised only after the add succeeded, with an empty previous name.
  context.Events().UserChanged(RecordChange::kAdded, UserEventRecordOf(*user), {});
  context.out << "account " << parts.user << "@" << parts.domain << " added\n";
}

void UserPasswd(AdminContext& context, const Args& args) {
  auto user = OpenAccount(context, args.words[0]);
  // Aliases have no password to set, so they are refused before any password is read.
  if (user->get_IsAlias()) throw CommandError{args.words[0] + " is an alias and has no password"};
  const std::string password = NewPassword(context, args, args.words.size() > 1 ? &args.words[1] : nullptr);
  user->put_Password(password);
  if (!user->Update()) throw CommandError{"the password of " + args.words[0] + " could not be stored"};
  // The current name is passed as the previous name, since a password change does not rename the
  // account.
  context.Events().UserChanged(RecordChange::kChanged, UserEventRecordOf(*user), user->get_Name());
  context.out << "password of " << args.words[0] << " changed\n";
}

// Enable and disable share this one path: the flag is stored by Update and then announced as a
// change.
void SetEnabled(AdminContext& context, const Args& args, bool enabled) {
  auto user = OpenAccount(context, args.words[0]);
  user->put_IsEnabled(enabled ? 1 : 0);
  if (!user->Update()) throw CommandError{args.words[0] + " could not be updated"};
  context.Events().UserChanged(RecordChange::kChanged, UserEventRecordOf(*user), user->get_Name());
  context.out << args.words[0] << (enabled ? " enabled\n" : " disabled\n");
}

void UserEnable(AdminContext& context, const Args& args) { SetEnabled(context, args, true); }
void UserDisable(AdminContext& context, const Args& args) { SetEnabled(context, args, false); }

void UserList(AdminContext& context, const Args& args) {
  // The name is validated before the store is asked for the domain.
  if (!IsValidDomainName(args.words[0])) throw CommandError{"\"" + args.words[0] + "\" is not a valid domain name"};
  auto domain = CDomain::Open(context.Store(), args.words[0]);
  if (!domain) throw CommandError{"no domain " + args.words[0]};
  CUserCollection& users = domain->get_Users();
  const int count = users.get_Count(true);
  for (int i = 0; i < count; ++i) {
    // The count is read once. A null item is skipped rather than ending the list.
    CUser* user = users.get_Item(i);
    if (user == nullptr) continue;
    context.out << user->get_Name() << "@" << domain->get_Name();
    if (user->get_IsAlias()) context.out << "\talias";
    if (!user->get_IsEnabled()) context.out << "\tdisabled";
    context.out << "\n";
  }
}

void UserShow(AdminContext& context, const Args& args) {
  auto user = OpenAccount(context, args.words[0]);
  std::ostream& out = context.out;
  out << "account: " << user->get_Name() << "@" << user->get_Domain() << "\n"
      << "kind: " << (user->get_IsAlias() ? "alias" : "mailbox") << "\n"
      << "enabled: " << (user->get_IsEnabled() ? "yes" : "no") << "\n"
      << "first name: " << user->get_FirstName() << "\n"
      << "last name: " << user->get_LastName() << "\n"
      << "max message size: " << user->get_MaxMessageSize() << "\n"
      << "max mailbox size (KB): " << user->get_MaxMbxSize() << "\n"
      << "flags: 0x" << std::hex << user->get_Flags() << std::dec << "\n";
  // Aliases show their member count where mailboxes show their folder.
  if (user->get_IsAlias()) out << "members: " << user->get_AliasCount() << "\n";
  else out << "mailbox folder: " << user->MailboxFolder() << "\n";
}

void UserRemove(AdminContext& context, const Args& args) {
  const AddressParts parts = ParseAccount(args.words[0]);
  auto domain = OpenAccountDomain(context, parts);
  // The account is opened before removal, so the deleted event can still be built from its record
  // afterwards.
  auto account = CUser::Open(context.Store(), parts.domain, parts.user);
  if (!account) throw CommandError{"no account " + args.words[0]};
  if (!domain->get_Users().Remove(parts.user)) throw CommandError{args.words[0] + " could not be removed"};
  context.Events().UserChanged(RecordChange::kDeleted, UserEventRecordOf(*account), {});
  context.out << "account " << args.words[0] << " removed\n";
}

void AliasAdd(AdminContext& context, const Args& args) {
  const AddressParts parts = ParseAccount(args.words[0]);
  auto domain = OpenAccountDomain(context, parts);
  if (CUser::Open(context.Store(), parts.domain, parts.user)) throw CommandError{"account " + args.words[0] + " exists already"};
  // A member is an address, bare or in angle brackets, or "*" alone: every account of the
  // alias's domain (delivery reads "*" only as the whole member list).
  std::string members;
  // The members are the words after the alias address, each taken without surrounding spaces, tabs
  // or angle brackets.
  for (std::size_t i = 1; i < args.words.size(); ++i) {
    const std::string_view member = TrimView(args.words[i], " \t<>");
    AddressParts parts_of_member;
    if (member == "*") {
      // "*" is accepted only as the sole member, meaning exactly two words.
      if (args.words.size() != 2) throw CommandError{"\"*\" (every account of the domain) must be the only member"};
    } else if (!SplitAddress(member, parts_of_member)) {
      throw CommandError{"\"" + args.words[i] + "\" is not a valid address"};
    }
    // Members are stored one per line with CRLF. For example, "<a@x>" and "b@y" become
    // "a@x\r\nb@y\r\n".
    members.append(member).append("\r\n");
  }
  CUser* alias = domain->get_Users().AddAlias(parts.user, members, 1, kUserSizeUnitFlag);
  if (alias == nullptr) throw CommandError{"alias " + args.words[0] + " could not be created"};
  context.Events().UserChanged(RecordChange::kAdded, UserEventRecordOf(*alias), {});
  // The reported count is the number of member words given.
  context.out << "alias " << args.words[0] << " added with " << args.words.size() - 1 << " members\n";
}

void AliasMembers(AdminContext& context, const Args& args) {
  auto user = OpenAccount(context, args.words[0]);
  if (!user->get_IsAlias()) throw CommandError{args.words[0] + " is a mailbox, not an alias"};
  std::string text;
  if (!user->get_AliasText(text)) throw CommandError{"the members of " + args.words[0] + " cannot be read"};
  // The text is split on LF, a trailing CR is dropped and empty lines are skipped, so CRLF and LF
  // texts print the same. For example, "a@x\r\n\r\nb@y" prints a@x and b@y.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) context.out << line << "\n";
    start = end + 1;
  }
}

}  // namespace

const std::vector<AdminCommand>& UserCommands() {
  // "alias add" allows up to 10000 words, the alias address plus its members.
  static const std::vector<AdminCommand> commands = {
      {"user", "add",
       "USER@DOMAIN (--password PW | --password-stdin) [--first NAME] [--last NAME] [--max-mbx-kb N] "
       "[--max-message-kb N] [--disabled]",
       "Creates a mailbox account.", 1, 1, {"password", "first", "last", "max-mbx-kb", "max-message-kb"},
       {"password-stdin", "disabled"}, UserAdd},
      {"user", "passwd", "USER@DOMAIN [PW | --password-stdin]", "Sets an account's password.", 1, 2, {"password"},
       {"password-stdin"}, UserPasswd},
      {"user", "enable", "USER@DOMAIN", "Lets an account log in and receive mail again.", 1, 1, {}, {}, UserEnable},
      {"user", "disable", "USER@DOMAIN", "Stops an account from logging in and receiving mail.", 1, 1, {}, {},
       UserDisable},
      {"user", "list", "DOMAIN", "Lists a domain's accounts and aliases.", 1, 1, {}, {}, UserList},
      {"user", "show", "USER@DOMAIN", "Shows an account (never its password).", 1, 1, {}, {}, UserShow},
      {"user", "remove", "USER@DOMAIN", "Removes an account with its mail.", 1, 1, {}, {}, UserRemove},
      {"alias", "add", "ALIAS@DOMAIN MEMBER...", "Creates an alias that delivers to the member addresses (\"*\" alone: every account of its domain).", 2,
       10000, {}, {}, AliasAdd},
      {"alias", "members", "ALIAS@DOMAIN", "Lists an alias's member addresses.", 1, 1, {}, {}, AliasMembers},
  };
  return commands;
}

}  // namespace fm::admin
