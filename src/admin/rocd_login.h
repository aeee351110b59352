#pragma once
// Who a remote-operation connection is, and the three ways to become someone: the
// login (code 3) with the password enciphered against the connection's challenge, the
// digest login (code 7), and the resumption of a web session (code 5).
//
// Access levels: 1 the administrator "system", 2 a domain administrator (an account with
// the administrator flag, for its own domain), 4 a mailbox user, 16 the public level of a
// front end's anonymous pages (login type 1, no password: password reset, list
// confirmations), 0 nobody yet.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

class CSvrContext;
class CSession;

namespace rocd {

enum Level : std::uint32_t {
  kLevelNone = 0,
  kLevelSystem = 1,
  kLevelDomainAdmin = 2,
  kLevelUser = 4,
  kLevelPublic = 16,
};

// Login types of code 3.
inline constexpr std::uint32_t kLoginTypeAccount = 0;
inline constexpr std::uint32_t kLoginTypePublic = 1;

inline constexpr const char* kSystemAccount = "system";
inline constexpr const char* kLockedText = "too many failed logon, you can not logon in 15 minutes";

struct Identity {
  std::string user;    // "system" for the administrator
  std::string domain;  // empty for "system" and the public level
  std::uint32_t level = kLevelNone;
  bool authenticated = false;
  std::string client_ip;  // the address the front end speaks for (the peer's own by default)
};

// Code 3, 240 bytes: account (98, fixed text), enciphered password (32), 2 zero bytes,
// web-session flag (number), client IP (36, fixed text), login type (number), argument
// (64, fixed text).
inline constexpr std::size_t kLoginBodySize = 240;
struct LoginRequest {
  std::string account;
  std::array<std::uint8_t, 32> password{};
  std::uint32_t want_session = 0;
  std::string client_ip;
  std::uint32_t type = kLoginTypeAccount;
  std::string argument;
};
bool DecodeLoginRequest(std::string_view body, LoginRequest& out);
// The password field as a client makes it: RC4 under the key derived from the challenge,
// the 32 bytes reversed. Decipher undoes it (the text ends at the first NUL).
std::array<std::uint8_t, 32> EncipherLoginPassword(std::string_view password, std::string_view challenge);
std::string DecipherLoginPassword(const std::array<std::uint8_t, 32>& field, std::string_view challenge);

// Code 7, 166 bytes: account (98), lower-case hex HMAC-MD5 of the challenge keyed with
// the password (32 bytes, no NUL), client IP (36).
inline constexpr std::size_t kDigestLoginBodySize = 166;
struct DigestLoginRequest {
  std::string account;
  std::string digest;
  std::string client_ip;
};
bool DecodeDigestLoginRequest(std::string_view body, DigestLoginRequest& out);

// Statuses of the login replies.
inline constexpr std::uint32_t kLoginFailed = 1;
inline constexpr std::uint32_t kLoginLocked = 261;

struct LoginResult {
  std::uint32_t status = kLoginFailed;
  Identity identity;
  std::string session_id;  // when a web session was asked for and made
};

// A fresh challenge: 32 lower-case hex characters from the random source.
std::string NewChallenge();

// What the client proved: the password itself (code 3) or an HMAC-MD5 of the challenge
// (code 7, which the administrator cannot use: only a hash of its password is kept).
struct LoginSecret {
  std::string password;
  std::string digest;     // set for code 7
  std::string challenge;  // the connection's, for the digest
};

// Checks `account` (as the client typed it: "system" or "user@domain") against `secret`:
// the lockout, the account's state, then the journals, the login events and the lockout
// counters. `ip` is the address the lockout counts.
LoginResult Login(CSvrContext& context, std::string_view account, std::string_view ip, const LoginSecret& secret);

// Code 5: the session `id` resumed from `ip` (see the web-session rules).
bool ResumeSession(CSvrContext& context, CSession& sessions, std::string_view id, std::string_view ip,
                   Identity& out);

// The web session for a successful login: the owner's live session from this address,
// else a new one. "" when none could be made.
std::string OpenWebSession(CSession& sessions, const Identity& identity);

}  // namespace rocd
}  // namespace fm
