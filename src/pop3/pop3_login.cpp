#include "pop3/pop3_login.h"

#include "core/event_log.h"
#include "core/service_events.h"
#include "core/text_util.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "security/security_manager.h"
#include "store/mbx.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kProtocol = "POP3";
constexpr std::string_view kService = "pop3";
constexpr std::uint32_t kNoPop3Access = 0x10;

constexpr std::string_view kRefused = "-ERR invalid username/password\r\n";
constexpr std::string_view kAddressBlocked = "-ERR too many failed logon, your IP can not logon in 15 minutes\r\n";
constexpr std::string_view kAccountLocked =
    "-ERR too many failed logon, your account can not logon in 15 minutes\r\n";

bool SecretMatches(const Pop3LoginAttempt& attempt, const CUser& user) {
  if (attempt.kind != Pop3LoginKind::kApop) return attempt.secret == user.get_Password();
  return !attempt.secret.empty() && attempt.secret == ApopDigest(attempt.timestamp, user.get_Password());
}

}  // namespace

std::string Pop3UserName(std::string_view given, std::string_view default_domain) {
  std::string name(given);
  // A folder named after a backslash stays at the end.
  const std::size_t folder = name.find('\\');
  const std::string_view account = std::string_view(name).substr(0, folder);
  if (account.find('@') == std::string_view::npos && !default_domain.empty())
    name.insert(account.size(), "@" + std::string(default_domain));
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
  std::string name = attempt.user.empty() ? std::string("null") : attempt.user;
  if (const std::size_t slash = name.find('\\'); slash != std::string::npos) {
    login.folder = name.substr(slash + 1);
    name.resize(slash);
  }

  std::string_view refusal = kRefused;
  const char* reason = "invalid user name";
  std::unique_ptr<CUser> user;
  if (name.find('+') != std::string::npos) {
    // Sub-addresses name a delivery target, never an account that can log in.
  } else if (!services.security.IsAddressAllowed(name, attempt.client_ip)) {
    refusal = kAddressBlocked;
    reason = "too many failed logon, your IP can not logon in 15 minutes";
  } else if (!(user = CUser::Open(services.store, name))) {
    // unknown account
  } else if (user->get_IsAlias() != 0) {
    reason = "alias user can't login";
  } else if (!services.security.IsAccountAllowed(name, attempt.client_ip)) {
    refusal = kAccountLocked;
    reason = "too many failed logon, your account can not logon in 15 minutes";
  } else if (!SecretMatches(attempt, *user)) {
    reason = "password error or domain/user disabled";
    services.security.RecordAccountFailure(name, attempt.client_ip);
  } else {
    services.security.ClearAddress(name, attempt.client_ip);
    services.security.ClearAccount(name, attempt.client_ip);
    if (user->get_IsEnabled() == 0 || !user->IsDomainActive()) {
      reason = "password error or domain/user disabled";
    } else if (user->get_Flags() & kNoPop3Access) {
      reason = "pop3 access denied";
    } else {
      user->UpdateLastLogon();
      services.log.WebLogin(kProtocol, attempt.client_ip, name);
      services.events.LoginSucceeded(name, attempt.client_ip, kService);
      login.ok = true;
      login.user = std::move(user);
      return login;
    }
  }
  services.log.AuthError(kProtocol, attempt.client_ip, name, reason);
  services.events.LoginFailed(name, attempt.client_ip, kService);
  login.reply = std::string(refusal);
  return login;
}

}  // namespace fm
