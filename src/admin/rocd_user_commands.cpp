// Requests on the accounts of a domain: 25 list, 27 read, 29 create, 31 change, 33 remove,
// 35 create an alias, 37 read and 39 change an alias's members, 41 read or write an
// account setting, 83 look an address up. Domain administrators work on their own
// domain; a user reads its own record and settings and changes its own password when
// its record allows (flag 0x4).

#include "admin/account_events.h"
#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/rocd_store_access.h"
#include "core/config.h"
#include "core/svr_context.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/password_level.h"
#include "store/personal_config.h"
#include "store/records.h"
#include "store/user.h"
#include "store/user_collection.h"

namespace fm::rocd {

namespace {

// The record flag bit a plain user needs before ChangeUserCommand lets it set its own password.
constexpr std::uint32_t kMayChangeOwnPassword = 0x4;
constexpr std::size_t kMaxPassword = 32;
// Upper bound on names in one ListUsersCommand reply, whatever `max` asks for.
constexpr std::uint32_t kMaxListCount = 100000;

// The account fields in their wire order. ReadFields reads them and WriteFields writes the same
// order, so a record read can be sent back to change it.
struct UserFields {
  std::string name;
  std::string firstname;
  std::string lastname;
  std::uint32_t isenabled = 1;
  std::uint32_t isalias = 0;
  std::uint32_t maxmessagesize = 0;
  std::uint32_t maxmbxsize = 0;
  std::uint32_t flags = 0;
};

void ReadFields(BodyReader& reader, UserFields& out) {
  reader.Text(out.name).Text(out.firstname).Text(out.lastname).Number(out.isenabled).Number(out.isalias);
  reader.Number(out.maxmessagesize).Number(out.maxmbxsize).Number(out.flags);
}

std::string WriteFields(const CUser& user) {
  BodyWriter writer;
  writer.Text(user.get_Name()).Text(user.get_FirstName()).Text(user.get_LastName());
  // Numbers travel as 32-bit values, so the signed sizes are cast here and range-checked on the
  // way in by FieldsValid.
  writer.Number(static_cast<std::uint32_t>(user.get_IsEnabled())).Number(static_cast<std::uint32_t>(user.get_IsAlias()));
  writer.Number(static_cast<std::uint32_t>(user.get_MaxMessageSize()));
  writer.Number(static_cast<std::uint32_t>(user.get_MaxMbxSize())).Number(user.get_Flags());
  return writer.Take();
}

bool FieldsValid(const UserFields& fields) {
  // Name widths are strict, so the record keeps room for a terminator. Sizes above INT32_MAX are
  // refused because they are later cast to int32.
  return IsValidUserName(fields.name) && fields.firstname.size() < kUserFirstNameWidth &&
         fields.lastname.size() < kUserLastNameWidth && fields.maxmessagesize <= INT32_MAX &&
         fields.maxmbxsize <= INT32_MAX;
}

bool PasswordAccepted(Call& call, std::string_view password) {
  return password.size() <= kMaxPassword &&
         CheckPasswordLevel(password, call.context.Config().GetInt("security/password_level"));
}

// Only the administrator moves a mailbox to another folder (flag 0x400 with the
// "mbx_redirect" path); anyone else keeps the bit as it was.
std::uint32_t KeepRedirect(const Call& call, std::uint32_t wanted, std::uint32_t current) {
  if (call.identity.level == kLevelSystem) return wanted;
  // A non-administrator's request keeps every bit it asked for except the redirect bit, which is
  // copied from `current`. On create `current` is 0, so the bit is always off.
  return (wanted & ~kUserMailboxRedirected) | (current & kUserMailboxRedirected);
}

// The domain an account request names, when it exists and holds accounts.
std::unique_ptr<CDomain> AccountDomain(Call& call, const std::string& name) {
  if (!IsValidDomainName(name)) return nullptr;
  auto domain = CDomain::Open(StoreOf(call), name);
  // An alias domain holds no accounts of its own, so it counts as not found.
  if (!domain || domain->get_IsAlias() != 0) return nullptr;
  return domain;
}

std::unique_ptr<CUser> OpenAccount(Call& call, const std::string& domain, const std::string& user) {
  if (!IsValidDomainName(domain) || !IsValidUserName(user)) return nullptr;
  return CUser::Open(StoreOf(call), domain, user);
}

}  // namespace

Reply ListUsersCommand(Call& call) {
  std::string name;
  std::uint32_t first = 0;
  std::uint32_t max = 0;
  BodyReader reader(call.body);
  reader.Text(name).Number(first).Number(max);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ManagesDomain(call.identity, name)) return Fail(kNoPermission);
  auto domain = AccountDomain(call, name);
  if (!domain) return Fail(kNotFound);
  CUserCollection& users = domain->get_Users();
  const auto total = static_cast<std::uint32_t>(users.get_Count(true));
  // Worked example: total 30, first 10, max 50 gives end = 10 + min(50, 20, 100000) = 30, so 20
  // names are sent. When first is 30 or more, end equals first and none are sent.
  const std::uint32_t end = first >= total ? first : first + std::min({max, total - first, kMaxListCount});
  BodyWriter writer;
  // The reply starts with the full count, then how many names follow, so a client can page through
  // with `first`.
  writer.Number(total).Number(end > first ? end - first : 0);
  // Names only: reading every user.dat would make a long listing cost a disk read per line.
  for (std::uint32_t i = first; i < end; ++i) writer.Text(users.get_Name(static_cast<int>(i)));
  return Success(writer.Take());
}

Reply ReadUserCommand(Call& call) {
  std::string domain;
  std::string user;
  BodyReader reader(call.body);
  reader.Text(domain).Text(user);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ReachesAccount(call.identity, domain, user)) return Fail(kNoPermission);
  auto account = OpenAccount(call, domain, user);
  if (!account) return Fail(kNotFound);
  return Success(WriteFields(*account));
}

Reply CreateUserCommand(Call& call) {
  std::string name;
  UserFields fields;
  std::string password;
  BodyReader reader(call.body);
  reader.Text(name);
  ReadFields(reader, fields);
  reader.Text(password);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ManagesDomain(call.identity, name)) return Fail(kNoPermission);
  // Aliases have their own request (35), so isalias must be 0 here. Field and password checks come
  // before any store access.
  if (!FieldsValid(fields) || fields.isalias != 0 || !PasswordAccepted(call, password)) return Fail(kInvalid);
  auto domain = AccountDomain(call, name);
  if (!domain) return Fail(kNotFound);
  // A name already in use, whether account or alias, is refused before the limit and the add.
  if (CUser::Open(StoreOf(call), name, fields.name)) return Fail(kExists);
  CUserCollection& users = domain->get_Users();
  // A MaxUsers of 0 or less means no limit.
  if (domain->get_MaxUsers() > 0 && users.get_Count(true) >= domain->get_MaxUsers()) return Fail(kInvalid);
  CUser* user = users.Add(fields.name, fields.firstname, fields.lastname, password, fields.isenabled != 0 ? 1 : 0,
                          static_cast<std::int32_t>(fields.maxmessagesize),
                          static_cast<std::int32_t>(fields.maxmbxsize),
                          KeepRedirect(call, fields.flags, 0) | kUserSizeUnitFlag);
  if (user == nullptr) return Fail(kFailed);
  RaiseUserEvent(call.context, RecordChange::kAdded, *user);
  return Success();
}

Reply ChangeUserCommand(Call& call) {
  std::string domain;
  std::string current;
  UserFields fields;
  std::string password;
  BodyReader reader(call.body);
  reader.Text(domain).Text(current);
  ReadFields(reader, fields);
  reader.Text(password);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ReachesAccount(call.identity, domain, current)) return Fail(kNoPermission);
  auto user = OpenAccount(call, domain, current);
  if (!user) return Fail(kNotFound);
  // The old name is kept for the change event, because put_Name below may rename the account.
  const std::string old_name = user->get_Name();
  // A non-empty password is checked for every caller, aliases refused, before the permission split
  // below. A weak password is therefore kInvalid even for a caller who could change nothing else.
  if (!password.empty() && (user->get_IsAlias() != 0 || !PasswordAccepted(call, password))) return Fail(kInvalid);
  if (!ManagesDomain(call.identity, domain)) {
    // A user changes nothing but its own password, and only when its record allows it.
    if (password.empty() || (user->get_Flags() & kMayChangeOwnPassword) == 0) return Fail(kNoPermission);
  } else {
    if (!FieldsValid(fields)) return Fail(kInvalid);
    // The collision check runs only on a real rename; changing only the case of the name does not
    // conflict with itself.
    if (!EqualsIgnoreCase(current, fields.name) && CUser::Open(StoreOf(call), domain, fields.name))
      return Fail(kExists);
    user->put_Name(fields.name);
    user->put_FirstName(fields.firstname);
    user->put_LastName(fields.lastname);
    user->put_IsEnabled(fields.isenabled != 0 ? 1 : 0);
    user->put_MaxMessageSize(static_cast<std::int32_t>(fields.maxmessagesize));
    user->put_MaxMbxSize(static_cast<std::int32_t>(fields.maxmbxsize));
    user->put_Flags(KeepRedirect(call, fields.flags, user->get_Flags()));
  }
  // Both branches reach here, so a domain manager may change fields and password in one request.
  if (!password.empty()) user->put_Password(password);
  if (!user->Update()) return Fail(kFailed);
  RaiseUserEvent(call.context, RecordChange::kChanged, *user, old_name);
  return Success();
}

Reply RemoveUserCommand(Call& call) {
  std::string name;
  std::string user;
  BodyReader reader(call.body);
  reader.Text(name).Text(user);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ManagesDomain(call.identity, name)) return Fail(kNoPermission);
  auto domain = AccountDomain(call, name);
  // The account is opened only when the domain exists and is not an alias, so both cases answer
  // kNotFound.
  auto account = domain ? OpenAccount(call, name, user) : nullptr;
  if (!account) return Fail(kNotFound);
  // The collection removes the record by the name as sent; the event uses the record opened before
  // removal.
  if (!domain->get_Users().Remove(user)) return Fail(kFailed);
  RaiseUserEvent(call.context, RecordChange::kDeleted, *account);
  return Success();
}

Reply CreateAliasCommand(Call& call) {
  std::string name;
  std::string alias;
  std::string members;
  std::uint32_t isenabled = 1;
  BodyReader reader(call.body);
  reader.Text(name).Text(alias).Text(members).Number(isenabled);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ManagesDomain(call.identity, name)) return Fail(kNoPermission);
  if (!IsValidUserName(alias)) return Fail(kInvalid);
  auto domain = AccountDomain(call, name);
  if (!domain) return Fail(kNotFound);
  if (CUser::Open(StoreOf(call), name, alias)) return Fail(kExists);
  // Aliases are created only with members, enabled state and the size-unit flag; no names, sizes
  // or password.
  CUser* user = domain->get_Users().AddAlias(alias, members, isenabled != 0 ? 1 : 0, kUserSizeUnitFlag);
  if (user == nullptr) return Fail(kFailed);
  RaiseUserEvent(call.context, RecordChange::kAdded, *user);
  return Success();
}

Reply ReadAliasCommand(Call& call) {
  std::string domain;
  std::string alias;
  BodyReader reader(call.body);
  reader.Text(domain).Text(alias);
  if (!reader.Complete()) return Fail(kMalformed);
  // Reading an alias's members needs a domain manager, not just the alias itself.
  if (!ManagesDomain(call.identity, domain)) return Fail(kNoPermission);
  auto user = OpenAccount(call, domain, alias);
  std::string members;
  if (!user || user->get_IsAlias() == 0) return Fail(kNotFound);
  if (!user->get_AliasText(members)) return Fail(kFailed);
  return Success(BodyWriter().Text(members).Take());
}

Reply ChangeAliasCommand(Call& call) {
  std::string domain;
  std::string alias;
  std::string members;
  BodyReader reader(call.body);
  reader.Text(domain).Text(alias).Text(members);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ManagesDomain(call.identity, domain)) return Fail(kNoPermission);
  auto user = OpenAccount(call, domain, alias);
  if (!user || user->get_IsAlias() == 0) return Fail(kNotFound);
  user->put_AliasText(members);
  if (!user->Update()) return Fail(kFailed);
  // The name is unchanged, so the event carries the same name as old and new.
  RaiseUserEvent(call.context, RecordChange::kChanged, *user, user->get_Name());
  return Success();
}

Reply UserSettingCommand(Call& call) {
  std::string domain;
  std::string user;
  SettingRequest request;
  BodyReader reader(call.body);
  reader.Text(domain).Text(user);
  ReadSettingRequest(reader, request);
  // Reading and validating come first, so a malformed op or name is kMalformed before permission
  // is judged.
  if (!reader.Complete() || !request.Valid()) return Fail(kMalformed);
  if (!ReachesAccount(call.identity, domain, user)) return Fail(kNoPermission);
  auto account = OpenAccount(call, domain, user);
  if (!account) return Fail(kNotFound);
  return AnswerSetting(call.identity, account->get_Config(), request);
}

Reply ContactsCommand(Call& call) {
  std::string domain;
  std::string user;
  SettingRequest request;
  BodyReader reader(call.body);
  reader.Text(domain).Text(user).Number(request.op).Text(request.value);
  // The setting name is fixed, so this request reaches only the contacts file. It still passes
  // Valid and AnswerSetting like any other setting.
  request.name = "contacts";
  if (!reader.Complete() || !request.Valid()) return Fail(kMalformed);
  if (!ReachesAccount(call.identity, domain, user)) return Fail(kNoPermission);
  auto account = OpenAccount(call, domain, user);
  if (!account) return Fail(kNotFound);
  return AnswerSetting(call.identity, account->get_Config(), request);
}

Reply MailboxRedirectCommand(Call& call) {
  std::string domain;
  std::string user;
  std::uint32_t op = 0;
  std::string folder;
  BodyReader reader(call.body);
  reader.Text(domain).Text(user).Number(op).Text(folder);
  if (!reader.Complete() || op > 1) return Fail(kMalformed);
  // The folder is a path of the server's disk: only the administrator places mailboxes.
  if (!(op == 0 ? ManagesDomain(call.identity, domain) : call.identity.level == kLevelSystem))
    return Fail(kNoPermission);
  auto account = OpenAccount(call, domain, user);
  auto owner = account ? CDomain::Open(StoreOf(call), domain) : nullptr;
  if (!account || !owner || account->get_IsAlias() != 0) return Fail(kNotFound);
  if (op == 1) {
    // A folder must be an absolute path. An empty folder clears the redirect.
    if (!folder.empty() && folder.front() != '/') return Fail(kInvalid);
    if (!account->get_Config().Set("mbx_redirect", folder)) return Fail(kFailed);
    const std::uint32_t flags = account->get_Flags();
    // The config is written before the flag, and the flag follows whether the folder is empty, so
    // the two stay in step after a successful Update.
    account->put_Flags(folder.empty() ? flags & ~kUserMailboxRedirected : flags | kUserMailboxRedirected);
    if (!account->Update()) return Fail(kFailed);
  }
  BodyWriter fields;
  // Both answers are read back: the account's redirect and its domain's "rootfolder" setting.
  fields.Text(account->get_Config().Get("mbx_redirect")).Text(owner->get_Config().Get("rootfolder"));
  return Success(fields.Take());
}

Reply LookupCommand(Call& call) {
  std::string address;
  BodyReader reader(call.body);
  reader.Text(address);
  if (!reader.Complete()) return Fail(kMalformed);
  AddressParts parts;
  if (!SplitAddress(address, parts)) return Fail(kInvalid);
  // Permission is judged on the domain part of the address. Aliases are answered too, marked by
  // the last number.
  if (!ManagesDomain(call.identity, parts.domain)) return Fail(kNoPermission);
  auto user = CUser::Open(StoreOf(call), parts.domain, parts.user);
  if (!user) return Fail(kNotFound);
  BodyWriter writer;
  writer.Text(user->get_Domain()).Text(user->get_Name()).Number(static_cast<std::uint32_t>(user->get_IsAlias()));
  return Success(writer.Take());
}

}  // namespace fm::rocd
