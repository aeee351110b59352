#pragma once
// SMTP AUTH (RFC 4954) with the LOGIN and CRAM-MD5 (RFC 2195) mechanisms: the challenge,
// and the password check with the login lockout around it.

#include <cstdint>
#include <string>
#include <string_view>

#include "security/login_services.h"

namespace fm {

enum class AuthMechanism { kLogin, kCramMd5 };

// "<" + a fresh id + "@" + the machine's name + ">": the id is the hex MD5 of a counter,
// the tick count, the thread and the process, so no two challenges repeat.
std::string CramMd5Challenge();

struct AuthAttempt {
  AuthMechanism mechanism = AuthMechanism::kLogin;
  std::string user;       // LOGIN: the decoded user name (CRAM-MD5 takes it from `response`)
  std::string response;   // the decoded response line
  std::string challenge;  // CRAM-MD5: the challenge that was sent
  std::string client_ip;
  bool session_authenticated = false;  // an earlier AUTH of this session succeeded
};

struct AuthResult {
  bool ok = false;
  std::string reply;      // "235 ok\r\n" or the refusal
  std::string user;       // the login address, completed with the default domain
  std::uint32_t flags = 0;  // the account's flags, after a success
};

// Checks one AUTH attempt from start to end: lockout, account, password, account state;
// records the outcome with the lockout, the journals and the login events.
AuthResult CheckSmtpLogin(const AuthAttempt& attempt, const LoginServices& services);

}  // namespace fm
