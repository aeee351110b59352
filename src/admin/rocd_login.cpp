/*
 * Checks remote-operation logins and builds the connection's Identity. Login sends the
 * administrator account to SystemLogin, which accepts only the plain system password, and every
 * other account through the shared account-login checks, mapping the outcome to a status and an
 * Identity. ResumeSession rebuilds an Identity from a stored web session, rechecking the account
 * and the address, and OpenWebSession reuses or creates such a session. The decoders split the
 * fixed-size login bodies.
 */
#include "admin/rocd_login.h"

#include <openssl/crypto.h>

#include "admin/rocd_frame.h"
#include "admin/system_password.h"
#include "admin/web_session.h"
#include "core/event_log.h"
#include "core/pattern_match.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "security/account_login.h"
#include "security/security_manager.h"
#include "store/mail_store.h"
#include "store/password_cipher.h"
#include "store/user.h"

namespace fm::rocd {

namespace {

constexpr std::string_view kProtocol = "WEB";
constexpr std::string_view kService = "web";
constexpr std::uint32_t kWebAccessDenied = 0x20;
constexpr std::string_view kUnspecifiedIp = "0.0.0.0";

// Journal text for each failed step: both lockout steps share kLockedText, and any other step
// reads as an invalid user name.
std::string_view Reason(LoginStep step) {
  switch (step) {
    case LoginStep::kSecret:
      return "password error";
    case LoginStep::kNoAccess:
      return "web access denied";
    case LoginStep::kDisabled:
      return "password error or domain/user disabled";
    case LoginStep::kAlias:
      return "alias user can't login";
    case LoginStep::kAddressBlocked:
    case LoginStep::kAccountLocked:
      return kLockedText;
    default:
      return "invalid user name";
  }
}

bool SecretMatches(const LoginSecret& secret, std::string_view stored) {
  // An empty digest means code 3 and a plain password. Lengths are compared first because
  // CRYPTO_memcmp needs equal sizes; it then takes the same time wherever the bytes differ.
  if (secret.digest.empty()) {
    return stored.size() == secret.password.size() &&
           CRYPTO_memcmp(stored.data(), secret.password.data(), stored.size()) == 0;
  }
  // Code 7: HMAC-MD5 over the stored password and the challenge, as lower-case hex, compared byte
  // for byte, so a digest sent in upper-case hex does not match.
  const std::string expected = platform::HexLower(platform::HmacMd5(stored, secret.challenge));
  return expected.size() == secret.digest.size() &&
         CRYPTO_memcmp(expected.data(), secret.digest.data(), expected.size()) == 0;
}

LoginResult SystemLogin(CSvrContext& context, std::string_view account, std::string_view ip,
                        const LoginSecret& secret) {
  CSecurityManager& security = *context.Security();
  CEventLog& log = context.EventLog();
  LoginResult result;
  // Either lockout refuses before the password is looked at, and no further failure is counted.
  if (!security.IsAddressAllowed(account, ip) || !security.IsAccountAllowed(account, ip)) {
    result.status = kLoginLocked;
    log.AuthError(kProtocol, ip, account, kLockedText);
    context.Events().LoginFailed(account, ip, kService);
    return result;
  }
  // A digest never succeeds here: the system password is checked only as plain text through
  // CheckSystemPassword.
  const bool ok = secret.digest.empty() &&
                  CheckSystemPassword(context.ProgramFolder(), secret.password, &log) == SystemPasswordCheck::kMatch;
  if (!ok) {
    security.RecordAccountFailure(account, ip);
    security.RecordAddressFailure(account, ip);
    log.AuthError(kProtocol, ip, account, "password error");
    context.Events().LoginFailed(account, ip, kService);
    return result;
  }
  security.ClearAddress(account, ip);
  security.ClearAccount(account, ip);
  log.WebLogin(kProtocol, ip, account);
  context.Events().LoginSucceeded(account, ip, kService);
  result.status = 0;
  result.identity = Identity{kSystemAccount, "", kLevelSystem, true, std::string(ip)};
  return result;
}

}  // namespace

bool DecodeLoginRequest(std::string_view body, LoginRequest& out) {
  // The size test makes every read below fit exactly (98 + 32 + 2 + 4 + 36 + 4 + 64 = 240), so
  // Complete() fails only on a fixed text without a NUL.
  if (body.size() != kLoginBodySize) return false;
  BodyReader reader(body);
  std::string password;
  // The two skipped bytes are not checked for being zero.
  reader.Fixed(98, out.account).Bytes(32, password).Skip(2).Number(out.want_session).Fixed(36, out.client_ip);
  reader.Number(out.type).Fixed(64, out.argument);
  if (!reader.Complete()) return false;
  std::copy(password.begin(), password.end(), out.password.begin());
  return true;
}

bool DecodeDigestLoginRequest(std::string_view body, DigestLoginRequest& out) {
  // 98 + 32 + 36 = 166. The digest is read as raw bytes and needs no NUL, while the account and IP
  // fields do.
  if (body.size() != kDigestLoginBodySize) return false;
  BodyReader reader(body);
  reader.Fixed(98, out.account).Bytes(32, out.digest).Fixed(36, out.client_ip);
  return reader.Complete();
}

std::array<std::uint8_t, 32> EncipherLoginPassword(std::string_view password, std::string_view challenge) {
  // The challenge takes the place of an account's salt, with no installation key text.
  return PasswordCipher("").Encipher(password, challenge);
}

std::string DecipherLoginPassword(const std::array<std::uint8_t, 32>& field, std::string_view challenge) {
  return PasswordCipher("").Decipher(field, challenge);
}

// 16 random bytes in lower-case hex give 32 characters; OpenWebSession uses this routine for
// session ids as well.
std::string NewChallenge() { return platform::HexLower(platform::RandomBytes(16)); }

LoginResult Login(CSvrContext& context, std::string_view account, std::string_view ip, const LoginSecret& secret) {
  // An empty account becomes "null" so the journals and the lockout counters have a name to
  // record.
  if (account.empty()) account = "null";
  LoginResult result;
  // An account containing '+' gets kLoginFailed after a journal entry, before any lockout
  // bookkeeping.
  if (account.find('+') != std::string_view::npos) {
    context.EventLog().AuthError(kProtocol, ip, account, "invalid user name");
    return result;
  }
  if (EqualsIgnoreCase(account, kSystemAccount)) return SystemLogin(context, account, ip, secret);

  CMailStore& mail = *context.MailStore();
  LoginServices services{context.Config(), mail.Store(), *context.Security(), context.EventLog(), context.Events()};
  AccountLoginRules rules{kProtocol, kService, kWebAccessDenied, Reason};
  // An account's web login is journalled and reported only when made from "0.0.0.0"; the
  // administrator's always is (SystemLogin). Refusals are reported either way.
  rules.report_refusals = true;
  rules.record_success = ip == kUnspecifiedIp;
  AccountLogin login = CheckAccountLogin(
      account, ip, [&](const CUser& user) { return SecretMatches(secret, user.get_Password()); }, rules, services);
  // Lockout refusals map to kLoginLocked. Every other failure adds one address failure here and
  // keeps kLoginFailed.
  if (login.step != LoginStep::kOk) {
    if (login.step == LoginStep::kAddressBlocked || login.step == LoginStep::kAccountLocked) {
      result.status = kLoginLocked;
    } else {
      context.Security()->RecordAddressFailure(account, ip);
    }
    return result;
  }
  const CUser& user = *login.user;
  result.status = 0;
  result.identity.user = user.get_Name();
  result.identity.domain = user.get_Domain();
  // An account with kUserAdministrator becomes administrator of its own domain; every other
  // account is a mailbox user.
  result.identity.level = (user.get_Flags() & kUserAdministrator) != 0 ? kLevelDomainAdmin : kLevelUser;
  result.identity.authenticated = true;
  result.identity.client_ip = std::string(ip);
  return result;
}

bool ResumeSession(CSvrContext& context, CSession& sessions, std::string_view id, std::string_view ip,
                   Identity& out) {
  SessionRecord record;
  if (!IsValidSessionId(id) || !sessions.Get(id, record)) {
    context.EventLog().SystemError(0, "sid " + std::string(id) + " not found!");
    return false;
  }
  Identity identity;
  identity.authenticated = true;
  identity.client_ip = std::string(ip);
  // A record with no domain can only be the administrator's; any other user name in it is refused.
  if (record.domain.empty()) {
    if (!EqualsIgnoreCase(record.user, kSystemAccount)) return false;
    identity.user = kSystemAccount;
    identity.level = kLevelSystem;
  } else {
    // The account may have been disabled or demoted since the session was made.
    std::unique_ptr<CUser> user = CUser::Open(context.MailStore()->Store(), record.domain, record.user);
    if (!user || user->get_IsAlias() != 0 || user->get_IsEnabled() == 0 || !user->IsDomainActive()) return false;
    identity.user = user->get_Name();
    identity.domain = user->get_Domain();
    identity.level = (user->get_Flags() & kUserAdministrator) != 0 ? kLevelDomainAdmin : kLevelUser;
  }
  // The administrator is not bound to an address. For everyone else the address must equal the
  // recorded one or match it with its last dot-separated part wildcarded (a record of w.x.y.z
  // accepts w.x.y.*), unless webmail/disableipverify is 1.
  if (identity.level != kLevelSystem) {
    std::string pattern = record.ip;
    if (const auto dot = pattern.rfind('.'); dot != std::string::npos) pattern = pattern.substr(0, dot + 1) + "*";
    if (!WildcardMatch(pattern, ip) && !EqualsIgnoreCase(ip, record.ip) &&
        context.Config().GetInt("webmail/disableipverify") != 1) {
      context.EventLog().SystemError(
          0, "sid " + std::string(id) + " request ip " + std::string(ip) + " is not equal to " + record.ip);
      return false;
    }
  }
  out = std::move(identity);
  return true;
}

std::string OpenWebSession(CSession& sessions, const Identity& identity) {
  // A live session of the same owner from the same address is reused instead of making another.
  std::string id = sessions.FindByOwner(identity.domain, identity.user, identity.client_ip);
  if (!id.empty()) return id;
  SessionRecord record{NewChallenge(), identity.user, identity.domain, identity.client_ip, 0};
  return sessions.Create(record) ? record.id : std::string();
}

}  // namespace fm::rocd
