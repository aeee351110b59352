/*
 * Implements RemoteSession, the blocking client that ferrymail-admin uses to send remote-operation
 * requests. Each connection, local or TCP, gets 60-second send and receive timeouts and must first
 * pass ReadGreeting, which checks the greeting header and keeps the login challenge. Request
 * writes one encoded frame and reads exactly one reply frame, whose code must be the request code
 * plus one. RequestText and Login build on Request and turn non-OK statuses into CommandError
 * through StatusText. The session owns its socket and closes it when destroyed.
 */
#include "app/admin_remote.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/rocd_login.h"
#include "app/admin_context.h"
#include "core/control_pipe.h"
#include "platform/file_util.h"

namespace fm::admin {

namespace {

constexpr int kTimeoutSeconds = 60;

// A peer that stops answering makes recv or send fail once these timeouts pass, so ReadExact
// throws instead of the tool waiting forever.
void SetTimeouts(int fd) {
  timeval timeout{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

// Known codes get a phrase for messages; any other status prints as its number, e.g. "status 42".
std::string StatusText(std::uint32_t status) {
  switch (status) {
    case rocd::kFailed: return "failed";
    case rocd::kMalformed: return "malformed request";
    case rocd::kNoPermission: return "not permitted";
    case rocd::kNotFound: return "not found";
    case rocd::kExists: return "exists already";
    case rocd::kNotAvailable: return "not available on this server";
    case rocd::kInvalid: return "invalid value";
    case rocd::kLocked: return rocd::kLockedText;
    default: return "status " + std::to_string(status);
  }
}

// Private: only ConnectLocal and ConnectTcp create sessions, and each passes a socket that is
// already connected.
RemoteSession::RemoteSession(int fd) : fd_(fd) {}

RemoteSession::~RemoteSession() { ::close(fd_); }

std::unique_ptr<RemoteSession> RemoteSession::ConnectLocal(const std::string& program_folder) {
  const std::string folder = program_folder + "/lock";
  // Deep folders exceed a socket address: reach the socket through the folder's descriptor.
  const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // No lock folder means no local server answers, so the result is null rather than an error,
  // which lets callers tell the two cases apart.
  if (folder_fd < 0) return nullptr;
  const std::string path =
      "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(kControlPipeGuid) + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(folder_fd);
  // The folder descriptor is already closed on both paths; on a failed connect the socket is
  // closed here too.
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  SetTimeouts(fd);
  std::unique_ptr<RemoteSession> session(new RemoteSession(fd));
  // A peer that does not greet as the service does makes this throw, and the unique_ptr then
  // closes the socket.
  session->ReadGreeting();
  return session;
}

std::unique_ptr<RemoteSession> RemoteSession::ConnectTcp(const std::string& server) {
  std::string host = server;
  std::string port;
  // The last colon splits host from port, so "[::1]:4000" gives host "[::1]" (then "::1" once the
  // brackets are stripped) and port "4000".
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) throw CommandError{"--server needs HOST:PORT"};
  host = server.substr(0, colon);
  port = server.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &results) != 0 || results == nullptr)
    throw CommandError{"cannot resolve " + server};
  int fd = -1;
  // Resolved addresses are tried in order; the first one that connects is kept and the rest are
  // not tried.
  for (addrinfo* at = results; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(results);
  if (fd < 0) throw CommandError{"cannot connect to " + server + ": " + std::strerror(errno)};
  SetTimeouts(fd);
  std::unique_ptr<RemoteSession> session(new RemoteSession(fd));
  session->ReadGreeting();
  return session;
}

// recv may return fewer bytes than asked for, so this loops until count bytes have arrived; end of
// stream or an error, including a timeout, throws.
std::string RemoteSession::ReadExact(std::size_t count) {
  std::string data(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::recv(fd_, data.data() + done, count - done, 0);
    if (n <= 0) throw CommandError{"the server closed the connection"};
    done += static_cast<std::size_t>(n);
  }
  return data;
}

void RemoteSession::ReadGreeting() {
  const std::string header = ReadExact(rocd::kHeaderSize);
  // The greeting header must carry the values 2 and 36; of its 36-byte body the first four bytes
  // are dropped and the remaining 32 become the challenge for Login.
  if (rocd::LoadU32(header.data()) != 2 || rocd::LoadU32(header.data() + 4) != 36)
    throw CommandError{"the peer is not a Ferrymail remote-operation service"};
  challenge_ = ReadExact(36).substr(4);
}

RemoteSession::Answer RemoteSession::Request(std::uint32_t code, std::string_view body) {
  if (!platform::WriteAll(fd_, rocd::EncodeFrame(code, body))) throw CommandError{"the connection broke"};
  const std::string header = ReadExact(rocd::kHeaderSize);
  const std::uint32_t length = rocd::LoadU32(header.data() + 4);
  // A reply's code is the request's plus one (106 answers 105), and its length must cover at least
  // the four-byte status; bodies over the limit are refused before anything is read.
  if (rocd::LoadU32(header.data()) != code + 1 || length < 4 || length > rocd::kMaxBody * 64)
    throw CommandError{"the server's reply does not answer the request"};
  std::string reply = ReadExact(length);
  // The first four body bytes are the status; fields keeps the rest for BodyReader.
  return Answer{rocd::LoadU32(reply.data()), reply.substr(4)};
}

std::string RemoteSession::RequestText(std::uint32_t code, std::string_view body, const std::string& what) {
  const Answer answer = Request(code, body);
  if (answer.status != rocd::kOk) throw CommandError{what + ": " + StatusText(answer.status)};
  std::string text;
  // A reply that BodyReader cannot read as a single text field is reported as malformed.
  rocd::BodyReader reader(answer.fields);
  reader.Text(text);
  if (!reader.Complete()) throw CommandError{what + ": malformed reply"};
  return text;
}

void RemoteSession::Login(const std::string& account, const std::string& password) {
  // The password is enciphered with the greeting's challenge, so Login works only after
  // ReadGreeting, which both connect functions run.
  const auto cipher = rocd::EncipherLoginPassword(password, challenge_);
  rocd::BodyWriter body;
  body.Fixed(98, account).Bytes(std::string_view(reinterpret_cast<const char*>(cipher.data()), cipher.size()));
  // The rest of the body follows a fixed layout: two zero bytes, the number 0, an empty 36-byte
  // field, the account login type and an empty 64-byte field.
  body.Bytes(std::string(2, '\0')).Number(0).Fixed(36, "").Number(rocd::kLoginTypeAccount).Fixed(64, "");
  const Answer answer = Request(3, body.Data());
  if (answer.status != rocd::kOk) throw CommandError{"login as " + account + " refused: " + StatusText(answer.status)};
}

}  // namespace fm::admin
