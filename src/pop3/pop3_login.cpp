/*
 * Turns one POP3 login attempt into a verdict. CheckPop3Login splits an optional folder off the
 * user name at a backslash. It hands the account checks to CheckAccountLogin with POP3's rules and
 * a secret check chosen by the attempt's kind, then maps the failing step to one of three client
 * replies. ReasonOf gives the log reason for each step, and ApopDigest builds the value an APOP
 * secret is compared with.
 */
#include "pop3/pop3_login.h"

#include "core/text_util.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "security/account_login.h"
#include "store/mbx.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kProtocol = "POP3";
constexpr std::string_view kService = "pop3";
constexpr std::uint32_t kNoPop3Access = 0x10;

constexpr std::string_view kRefused = "-ERR invalid username/password\r\n";
constexpr std::string_view kAddressBlocked =
    "-ERR too many failed logon, your IP can not logon in 15 minutes\r\n";
constexpr std::string_view kAccountLocked =
    "-ERR too many failed logon, your account can not logon in 15 minutes\r\n";

// PASS and AUTH PLAIN compare the stored password directly. APOP compares against the digest of
// this session's timestamp and the stored password, and an empty digest never matches.
bool SecretMatches(const Pop3LoginAttempt& attempt, const CUser& user) {
  if (attempt.kind != Pop3LoginKind::kApop) return attempt.secret == user.get_Password();
  return !attempt.secret.empty() && attempt.secret == ApopDigest(attempt.timestamp, user.get_Password());
}

// Handed to CheckAccountLogin through the rules for logging. kOk and kUserName fall through to the
// user-name reason.
std::string_view ReasonOf(LoginStep step) {
  switch (step) {
    case LoginStep::kAddressBlocked:
      return "too many failed logon, your IP can not logon in 15 minutes";
    case LoginStep::kAlias:
      return "alias user can't login";
    case LoginStep::kAccountLocked:
      return "too many failed logon, your account can not logon in 15 minutes";
    case LoginStep::kSecret:
    case LoginStep::kDisabled:
      return "password error or domain/user disabled";
    case LoginStep::kNoAccess:
      return "pop3 access denied";
    case LoginStep::kOk:
    case LoginStep::kUserName:
      break;
  }
  return "invalid user name";
}

}  // namespace

std::string Pop3UserName(std::string_view given, std::string_view default_domain) {
  std::string name(given);
  // A folder named after a backslash stays at the end.
  const std::size_t folder = name.find('\\');
  const std::string_view account = std::string_view(name).substr(0, folder);
  if (account.find('@') == std::string_view::npos && !default_domain.empty()) {
    std::string domain = "@";
    domain.append(default_domain);
    name.insert(account.size(), domain);
  }
  return name;
}

std::string ApopDigest(std::string_view timestamp, std::string_view password) {
  std::string joined(timestamp);
  joined.append(password);
  return platform::HexLower(platform::Md5(joined));
}

Pop3Login CheckPop3Login(const Pop3LoginAttempt& attempt, const LoginServices& services) {
  Pop3Login login;
  login.folder = std::string(kInboxName);
  // An empty user name is looked up as "null", so the account checks always receive a name.
  std::string name = attempt.user.empty() ? std::string("null") : attempt.user;
  if (const std::size_t slash = name.find('\\'); slash != std::string::npos) {
    login.folder = name.substr(slash + 1);
    name.resize(slash);
  }
  const AccountLoginRules rules{kProtocol, kService, kNoPop3Access, ReasonOf};
  AccountLogin checked = CheckAccountLogin(
      name, attempt.client_ip, [&](const CUser& user) { return SecretMatches(attempt, user); }, rules,
      services);
  login.ok = checked.step == LoginStep::kOk;
  if (!login.ok) {
    // Only the two lockout steps get their own reply. Every other failure gets the same generic
    // refusal, so the client cannot tell an unknown account from a wrong password or a disabled
    // one.
    login.reply = std::string(checked.step == LoginStep::kAddressBlocked  ? kAddressBlocked
                              : checked.step == LoginStep::kAccountLocked ? kAccountLocked
                                                                          : kRefused);
  }
  login.user = std::move(checked.user);
  return login;
}

}  // namespace fm
