#pragma once
// The IMAP4 login (LOGIN and AUTHENTICATE CRAM-MD5): the lockout, the account, the secret
// and the account state. A refusal carries the reason the client is told.

#include <memory>
#include <string>
#include <string_view>

#include "security/login_services.h"

namespace fm {

class CUser;

enum class ImapLoginKind { kLogin, kCramMd5 };

struct ImapLoginAttempt {
  ImapLoginKind kind = ImapLoginKind::kLogin;
  std::string user;       // unquoted
  std::string secret;     // the password, or the CRAM-MD5 digest in hex
  std::string challenge;  // CRAM-MD5: the challenge that was sent
  std::string client_ip;
};

struct ImapLogin {
  bool ok = false;
  std::string reason;  // after a refusal
  std::string name;    // the account address, completed with the default domain
  std::unique_ptr<CUser> user;
};

// A fresh CRAM-MD5 challenge: "<" + a unique hex id + "@" + the machine's name + ">",
// lower-cased.
std::string ImapCramChallenge();

// Checks one attempt and records the outcome with the lockout, the journals and the login
// events. Never throws on any input.
ImapLogin CheckImapLogin(const ImapLoginAttempt& attempt, const LoginServices& services);

}  // namespace fm
