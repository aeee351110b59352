// The login requests: 3 (password enciphered against the challenge), 5 (resume a web
// session), 7 (HMAC-MD5 of the challenge).

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/web_session.h"
#include "core/svr_context.h"
#include "net/connection_monitor.h"

namespace fm::rocd {

namespace {

// Counts IPv4 loopback by its "127." prefix and IPv6 loopback in its plain and IPv4-mapped forms.
bool IsLoopback(std::string_view ip) { return ip.starts_with("127.") || ip == "::1" || ip == "::ffff:127.0.0.1"; }

// The address a login counts for: a front end on this machine speaks for its users, so
// its IP field is taken; a client from elsewhere is what its socket says.
std::string ClientIp(const Call& call, const std::string& claimed) {
  if (!claimed.empty() && (call.local || IsLoopback(call.peer_ip))) return claimed;
  return call.local ? std::string("127.0.0.1") : call.peer_ip;
}

// Shared tail of the public and password logins. On success it stores the identity on the call and
// replies with the level and a 33-byte session field. That field stays empty unless a session was
// asked for and the level is not public.
Reply Finish(Call& call, LoginResult result, bool want_session) {
  if (result.status != kOk) return Fail(result.status);
  call.identity = result.identity;
  BodyWriter fields;
  fields.Number(call.identity.level);
  std::string session;
  if (want_session != 0 && call.identity.level != kLevelPublic) {
    session = OpenWebSession(call.sessions, call.identity);
  }
  fields.Fixed(33, session);
  return Success(fields.Take());
}

}  // namespace

Reply LoginCommand(Call& call) {
  LoginRequest request;
  if (!DecodeLoginRequest(call.body, request)) return Fail(kMalformed);
  const std::string ip = ClientIp(call, request.client_ip);
  // The public login needs no secret and never opens a web session.
  if (request.type == kLoginTypePublic) {
    LoginResult result;
    result.status = kOk;
    result.identity = Identity{"", "", kLevelPublic, true, ip};
    return Finish(call, std::move(result), false);
  }
  // Any type other than public or account is treated as malformed.
  if (request.type != kLoginTypeAccount) return Fail(kMalformed);
  LoginSecret secret;
  // The password arrives enciphered against this connection's greeting challenge, so it is
  // deciphered before Login checks it.
  secret.password = DecipherLoginPassword(request.password, call.challenge);
  return Finish(call, Login(call.context, request.account, ip, secret), request.want_session != 0);
}

Reply DigestLoginCommand(Call& call) {
  DigestLoginRequest request;
  if (!DecodeDigestLoginRequest(call.body, request)) return Fail(kMalformed);
  LoginSecret secret;
  secret.digest = request.digest;
  secret.challenge = call.challenge;
  // The digest is checked against the same challenge. Unlike the password login, this one never
  // opens a web session, and its reply carries only the level.
  LoginResult result = Login(call.context, request.account, ClientIp(call, request.client_ip), secret);
  if (result.status != kOk) return Fail(result.status);
  call.identity = result.identity;
  return Success(BodyWriter().Number(call.identity.level).Take());
}

Reply ResumeCommand(Call& call) {
  std::string id;
  std::string claimed;
  BodyReader reader(call.body);
  reader.Fixed(33, id).Fixed(37, claimed);
  // The body must be exactly a 33-byte session id followed by a 37-byte claimed address.
  if (!reader.Complete()) return Fail(kMalformed);
  Identity identity;
  // ResumeSession checks the id against the computed client address, and every failure is reported
  // as the same kFailed.
  if (!ResumeSession(call.context, call.sessions, id, ClientIp(call, claimed), identity)) return Fail(kFailed);
  call.identity = identity;
  BodyWriter fields;
  // The resumed account goes back in fixed fields: 64 bytes of domain, 32 of user, then the level.
  fields.Fixed(64, identity.domain).Fixed(32, identity.user).Number(identity.level);
  return Success(fields.Take());
}

}  // namespace fm::rocd
