/*
 * Checks an SMTP AUTH attempt, LOGIN or CRAM-MD5, against the account store and the security
 * manager's failure counters. CramMd5Challenge makes the challenge that must come back in
 * AuthAttempt.challenge so the digest can be verified. CheckSmtpLogin resolves the login name and
 * refuses sub-addresses, blocked addresses, unknown, locked, alias and unsafe-password accounts
 * before comparing the password. Success logs and reports the login; failure updates counters,
 * logs the detailed reason and gives a reply that names only blocking, locking or an unsafe
 * password.
 */
#include "smtp/smtp_auth.h"

#include "core/config.h"
#include "core/event_log.h"
#include "core/service_events.h"
#include "core/text_util.h"
#include "core/unique_id.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/host_name.h"
#include "security/security_manager.h"
#include "store/password_level.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kProtocol = "ESMTP";
constexpr std::string_view kService = "smtp";

// User-account flags.
constexpr std::uint32_t kNoSmtpAccess = 0x8;

// Only kAddressBlocked, kAccountLocked and kUnsafePassword get their own reply. Every other
// failure, such as an unknown account or a wrong password, gets the same generic reply.
enum class Failure { kNone, kAddressBlocked, kAccountLocked, kUnsafePassword, kOther };

constexpr const char* kAddressBlockedReason = "too many failed authentication, your IP can not logon in 15 minutes";
constexpr const char* kAccountLockedReason =
    "too many failed authentication, your account can not logon in 15 minutes";
constexpr const char* kUnsafeReason = "your password is not safe, please change your password in web mail at first";

std::string RefusalReply(Failure failure) {
  switch (failure) {
    case Failure::kAddressBlocked:
      return std::string("500 ") + kAddressBlockedReason + "\r\n";
    case Failure::kAccountLocked:
      return std::string("500 ") + kAccountLockedReason + "\r\n";
    case Failure::kUnsafePassword:
      return std::string("500 ") + kUnsafeReason + "\r\n";
    default:
      return "500 failed authentication\r\n";
  }
}

bool UnsafePassword(const CUser& user, std::string_view login, const CConfig& config) {
  const std::string& password = user.get_Password();
  return !CheckPasswordLevel(password, config.GetInt("security/password_level")) ||
         StartsWithIgnoreCase(password, login) || StartsWithIgnoreCase(password, user.get_Name());
}

// LOGIN compares the plain password exactly. CRAM-MD5 compares, ignoring case, against the
// lower-case hex HMAC-MD5 computed from the stored password and the challenge.
bool PasswordMatches(const AuthAttempt& attempt, std::string_view given, const CUser& user) {
  if (attempt.mechanism == AuthMechanism::kLogin) return given == user.get_Password();
  return EqualsIgnoreCase(given, platform::HexLower(platform::HmacMd5(user.get_Password(), attempt.challenge)));
}

}  // namespace

// The result has the form "<hexid@computername>", unique per call.
std::string CramMd5Challenge() {
  std::string challenge = "<";
  challenge += UniqueHexId();
  challenge += '@';
  challenge += platform::ComputerName();
  challenge += '>';
  return challenge;
}

AuthResult CheckSmtpLogin(const AuthAttempt& attempt, const LoginServices& services) {
  std::string given_user = attempt.user;
  std::string secret = attempt.response;
  // A CRAM-MD5 response is "user digest". Without a blank the user becomes "null" and the secret
  // is empty.
  if (attempt.mechanism == AuthMechanism::kCramMd5) {
    const std::size_t blank = attempt.response.find(' ');
    given_user = blank == std::string::npos ? "null" : attempt.response.substr(0, blank);
    secret = blank == std::string::npos ? std::string() : attempt.response.substr(blank + 1);
  }
  if (given_user.empty()) given_user = "null";
  std::string login = given_user;
  const std::string default_domain = Trim(services.config.GetString("domains/default"));
  if (login.find('@') == std::string::npos && !default_domain.empty()) login += "@" + default_domain;

  AuthResult result;
  result.user = login;
  Failure failure = Failure::kOther;
  const char* reason = "invalid user name";

  std::unique_ptr<CUser> user;
  // A '+' name is refused before the address block is consulted; it still records an address
  // failure below.
  if (login.find('+') != std::string::npos) {
    // Sub-addresses name a delivery target, never an account that can log in.
  } else if (!services.security.IsAddressAllowed(given_user, attempt.client_ip)) {
    failure = Failure::kAddressBlocked;
    reason = kAddressBlockedReason;
  } else if (!(user = CUser::Open(services.store, login))) {
    // unknown account
  } else if (!services.security.IsAccountAllowed(given_user, attempt.client_ip)) {
    failure = Failure::kAccountLocked;
    reason = kAccountLockedReason;
  } else if (user->get_IsAlias() != 0) {
    reason = "user alias can't login";
  } else if (services.config.GetInt("security/smtp_deny_unsafe") != 0 && UnsafePassword(*user, login, services.config)) {
    failure = Failure::kUnsafePassword;
    reason = kUnsafeReason;
  } else {
    reason = "password error or domain/user disabled";
    if (PasswordMatches(attempt, secret, *user)) {
      // The counters are cleared as soon as the password matches, even if the account then proves
      // disabled or denied SMTP.
      services.security.ClearAddress(given_user, attempt.client_ip);
      services.security.ClearAccount(given_user, attempt.client_ip);
      if (user->get_IsEnabled() == 0 || !user->IsDomainActive()) {
        // reason stays
      } else if (user->get_Flags() & kNoSmtpAccess) {
        reason = "smtp access denied";
      } else {
        user->UpdateLastLogon();
        services.log.WebLogin(kProtocol, attempt.client_ip, login);
        services.events.LoginSucceeded(login, attempt.client_ip, kService);
        result.ok = true;
        result.flags = user->get_Flags();
        result.reply = "235 ok\r\n";
        return result;
      }
    } else {
      // Only a wrong password for an existing account counts against the account. The address
      // failure below counts every refusal unless the session is already logged in.
      services.security.RecordAccountFailure(given_user, attempt.client_ip);
    }
  }
  // A session that is already logged in keeps its login; its address is not held
  // responsible for a second attempt.
  if (!attempt.session_authenticated) services.security.RecordAddressFailure(given_user, attempt.client_ip);
  services.log.AuthError(kProtocol, attempt.client_ip, login, reason);
  services.events.LoginFailed(login, attempt.client_ip, kService);
  // The client sees only RefusalReply's text; the detailed reason goes to the log.
  result.reply = RefusalReply(failure);
  return result;
}

}  // namespace fm
