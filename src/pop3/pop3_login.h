#pragma once
// The POP3 login (USER/PASS, APOP, AUTH PLAIN): the lockout, the account, the secret, the
// account state, and the folder the session reads.

#include <memory>
#include <string>
#include <string_view>

#include "security/login_services.h"

namespace fm {

class CUser;

enum class Pop3LoginKind { kPass, kApop, kPlain };

struct Pop3LoginAttempt {
  Pop3LoginKind kind = Pop3LoginKind::kPass;
  std::string user;       // as given; PASS: already completed with "domains/default"
  std::string secret;     // the password, or the APOP digest
  std::string timestamp;  // APOP: the timestamp of this session's greeting
  std::string client_ip;
};

struct Pop3Login {
  bool ok = false;
  std::string reply;   // the refusal; empty after a success
  std::string folder;  // "Inbox", or the folder named after a backslash in the user name
  std::unique_ptr<CUser> user;
};

// The user name of USER: completed with "domains/default" when it has no "@".
std::string Pop3UserName(std::string_view given, std::string_view default_domain);

// Checks one attempt and records the outcome with the lockout, the journals and the login
// events. Never throws on any input.
Pop3Login CheckPop3Login(const Pop3LoginAttempt& attempt, const LoginServices& services);

// The APOP digest for a greeting timestamp and a password (RFC 1939): lower-case hex MD5 of
// the two joined.
std::string ApopDigest(std::string_view timestamp, std::string_view password);

}  // namespace fm
