/*
 * Checks one IMAP login attempt and builds CRAM-MD5 challenges. CheckImapLogin completes the user
 * name with the configured default domain and lets CheckAccountLogin run the account steps, with
 * SecretMatches as the secret test. The step it stops at becomes the reason text from ReasonOf.
 */
#include "imap4/imap_login.h"

#include "core/config.h"
#include "core/text_util.h"
#include "core/unique_id.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/host_name.h"
#include "security/account_login.h"
#include "store/folder_names.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kProtocol = "IMAP4";
constexpr std::string_view kService = "imap4";
constexpr std::uint32_t kNoImapAccess = 0x80;

bool SecretMatches(const ImapLoginAttempt& attempt, const CUser& user) {
  // LOGIN compares the plain password exactly. CRAM-MD5 keys HMAC-MD5 with the stored password
  // over the challenge that was sent, then compares the lower-case hex without regard to case; an
  // empty digest never matches.
  if (attempt.kind == ImapLoginKind::kLogin) return attempt.secret == user.get_Password();
  return !attempt.secret.empty() &&
         EqualsIgnoreCase(attempt.secret,
                          platform::HexLower(platform::HmacMd5(user.get_Password(), attempt.challenge)));
}

std::string_view ReasonOf(LoginStep step) {
  switch (step) {
    case LoginStep::kAddressBlocked:
      return "too many failed logon, your IP can not logon in 15 minutes";
    case LoginStep::kAlias:
      return "alias can't login";
    case LoginStep::kAccountLocked:
      return "too many failed logon, your account can not logon in 15 minutes";
    case LoginStep::kSecret:
      return "invalid password";
    case LoginStep::kDisabled:
      return "domain/user disabled";
    case LoginStep::kNoAccess:
      return "imap4 access denied";
    // kOk and kUserName fall through to the default text "invalid user name".
    case LoginStep::kOk:
    case LoginStep::kUserName:
      break;
  }
  return "invalid user name";
}

}  // namespace

std::string ImapCramChallenge() {
  std::string challenge = "<";
  challenge.append(UniqueHexId())
      .append("@")
      .append(EscapeName(platform::ComputerName(), ".@-_"))
      .append(">");
  return ToLowerAscii(challenge);
}

ImapLogin CheckImapLogin(const ImapLoginAttempt& attempt, const LoginServices& services) {
  ImapLogin login;
  // An empty user becomes "null", so the checks still run on a name. A name without '@' gets "@"
  // and the default domain, if one is configured.
  login.name = attempt.user.empty() ? std::string("null") : attempt.user;
  const std::string default_domain = Trim(services.config.GetString("domains/default"));
  if (login.name.find('@') == std::string::npos && !default_domain.empty())
    login.name.append("@").append(default_domain);
  const AccountLoginRules rules{kProtocol, kService, kNoImapAccess, ReasonOf};
  AccountLogin checked = CheckAccountLogin(
      login.name, attempt.client_ip, [&](const CUser& user) { return SecretMatches(attempt, user); }, rules,
      services);
  login.ok = checked.step == LoginStep::kOk;
  if (!login.ok) login.reason = ReasonOf(checked.step);
  login.user = std::move(checked.user);
  return login;
}

}  // namespace fm
