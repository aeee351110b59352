#include "net/simple_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace fm {
namespace {

// Where a LF-to-CR-LF conversion stands between blocks of one call.
struct LineEndState {
  bool at_start = true;
  bool after_cr = false;
};

void AppendConverted(const char* bytes, std::size_t length, LineEndState& state, std::string& out) {
  out.reserve(out.size() + length + length / 8);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    // A call cannot see whether the previous one ended with CR, so an LF at its very
    // start may be the second half of a CR LF already sent; it is left alone rather
    // than risk sending CR CR LF.
    if (c == '\n' && !state.after_cr && !state.at_start) out += '\r';
    out += c;
    state.after_cr = c == '\r';
    state.at_start = false;
  }
}

std::string NumericHost(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return {};
  return host;
}

}  // namespace

CSimpleSocket::~CSimpleSocket() { CSimpleSocket::CloseSocket(); }

int CSimpleSocket::Close() {
  CloseSocket();
  return 1;
}

void CSimpleSocket::CloseSocket() {
  if (socket_.valid()) {
    // An explicit shutdown lets the peer see the end of the stream even if the
    // descriptor was duplicated somewhere (a child process, say).
    ::shutdown(socket_.get(), SHUT_RDWR);
    socket_.reset();
  }
  read_ahead_.clear();
}

void CSimpleSocket::Attach(platform::UniqueFd fd) {
  CloseSocket();
  socket_ = std::move(fd);
  RecordAddresses();
}

std::vector<SocketEndpoint> CSimpleSocket::Resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    // Resolver failures have no errno of their own; "host unreachable" is what the
    // caller reports to the sender either way.
    last_error_ = (rc == EAI_SYSTEM && errno != 0) ? errno : EHOSTUNREACH;
    return {};
  }
  std::vector<SocketEndpoint> endpoints;
  for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
    if (it->ai_addr == nullptr || it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketEndpoint& endpoint = endpoints.emplace_back();
    endpoint.family = it->ai_family;
    endpoint.socktype = it->ai_socktype;
    endpoint.protocol = it->ai_protocol;
    std::memcpy(&endpoint.address, it->ai_addr, it->ai_addrlen);
    endpoint.length = it->ai_addrlen;
  }
  ::freeaddrinfo(list);
  if (endpoints.empty()) last_error_ = EHOSTUNREACH;
  return endpoints;
}

int CSimpleSocket::Connect(const std::string& host, int port) {
  CloseSocket();
  bind_failed_ = false;
  bind_error_ = 0;
  local_address_.clear();
  peer_address_.clear();

  std::vector<SocketEndpoint> endpoints = Resolve(host, port);
  for (SocketEndpoint& endpoint : endpoints) {
    if (endpoint.family != AF_INET && endpoint.family != AF_INET6) {
      last_error_ = EAFNOSUPPORT;
      continue;
    }
    if (endpoint.family == AF_INET6 && !ipv6_enabled_) {
      last_error_ = EAFNOSUPPORT;
      continue;
    }
    const int fd = ::socket(endpoint.family, endpoint.socktype | SOCK_CLOEXEC, endpoint.protocol);
    if (fd < 0) {
      last_error_ = errno;
      continue;
    }
    socket_.reset(fd);

    addrinfo view{};
    view.ai_family = endpoint.family;
    view.ai_socktype = endpoint.socktype;
    view.ai_protocol = endpoint.protocol;
    view.ai_addrlen = endpoint.length;
    view.ai_addr = reinterpret_cast<sockaddr*>(&endpoint.address);
    if (!BindLocal(view) || !socket_.valid()) {
      socket_.reset();
      continue;
    }
    if (ConnectTimed(endpoint)) {
      RecordAddresses();
      return 1;
    }
    socket_.reset();
    // A raised stop flag ends the whole attempt, not just this address.
    if (last_error_ == ECANCELED) return 0;
  }
  return 0;
}

bool CSimpleSocket::BindLocal(const addrinfo& result) {
  if (!bind_local_) return true;
  bind_failed_ = false;
  bind_error_ = 0;

  addrinfo hints{};
  hints.ai_family = result.ai_family;
  hints.ai_socktype = result.ai_socktype;
  hints.ai_protocol = result.ai_protocol;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* local = nullptr;
  int error = 0;
  if (::getaddrinfo(local_bind_address_.c_str(), "0", &hints, &local) != 0 || local == nullptr) {
    // Not an address of this family (or not numeric): nothing on this host can have it.
    error = EADDRNOTAVAIL;
  } else {
    if (::bind(socket_.get(), local->ai_addr, local->ai_addrlen) != 0) error = errno;
    ::freeaddrinfo(local);
  }
  if (error == 0) return true;

  bind_failed_ = true;
  bind_error_ = error;
  if (!close_on_bind_failure_) return true;  // connect from whatever address the system picks
  last_error_ = error;
  socket_.reset();
  return false;
}

bool CSimpleSocket::ConnectTimed(const SocketEndpoint& endpoint) {
  // connect(2) on a blocking socket waits as long as the kernel likes (minutes for an
  // address that drops packets); going non-blocking for the connect keeps it to our limit.
  const int fd = socket_.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    last_error_ = errno;
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      last_error_ = errno;
      return false;
    }
    if (!WaitReady(POLLOUT, Clock::now(), false)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      last_error_ = error;
      return false;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) {
    last_error_ = errno;
    return false;
  }
  return true;
}

void CSimpleSocket::RecordAddresses() {
  local_address_.clear();
  peer_address_.clear();
  if (!socket_.valid()) return;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
    local_address_ = NumericHost(address, length);
  length = sizeof address;
  if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
    peer_address_ = NumericHost(address, length);
}

bool CSimpleSocket::WouldBlock() const { return last_error_ == EAGAIN || last_error_ == EWOULDBLOCK; }

platform::UniqueFd CSimpleSocket::Detach() {
  read_ahead_.clear();
  local_address_.clear();
  peer_address_.clear();
  return std::move(socket_);
}

bool CSimpleSocket::Stopped() const {
  return (stop_first_ != nullptr && stop_first_->load() == 1) ||
         (stop_second_ != nullptr && stop_second_->load() == 1);
}

bool CSimpleSocket::CanSend() { return !Stopped(); }
bool CSimpleSocket::CanRecv() { return !Stopped(); }
void CSimpleSocket::OnSent(const char*, std::size_t) {}
void CSimpleSocket::OnReceived(const char*, std::size_t) {}

bool CSimpleSocket::WaitReady(short events, Clock::time_point since, bool receiving) {
  const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_seconds_) * 1000);
  bool ready = false;
  for (;;) {
    // Asked once more after readiness too, so a stop raised during the last slice wins.
    if (!(receiving ? CanRecv() : CanSend())) {
      last_error_ = ECANCELED;
      return false;
    }
    if (ready) return true;
    if (!socket_.valid()) {
      last_error_ = EBADF;
      return false;
    }
    if (receiving && (!read_ahead_.empty() || InputPending())) {
      ready = true;
      continue;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    const auto remaining = limit - elapsed;
    if (remaining.count() <= 0) {
      last_error_ = ETIMEDOUT;
      return false;
    }
    pollfd entry{socket_.get(), events, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(std::min<long long>(remaining.count(), kWaitSliceMs)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      last_error_ = errno;
      return false;
    }
    // POLLERR and POLLHUP count as ready: the send or receive that follows reports them.
    ready = rc > 0;
  }
}

ssize_t CSimpleSocket::RawSend(const char* bytes, std::size_t length) {
  // MSG_NOSIGNAL: a peer that went away gives EPIPE instead of killing the process.
  return ::send(socket_.get(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t CSimpleSocket::RawRecv(char* buffer, std::size_t length) { return ::recv(socket_.get(), buffer, length, 0); }

bool CSimpleSocket::SendPiece(const char* bytes, std::size_t length) {
  auto since = Clock::now();
  while (length > 0) {
    const ssize_t sent = RawSend(bytes, length);
    if (sent > 0) {
      bytes += sent;
      length -= static_cast<std::size_t>(sent);
      since = Clock::now();
      continue;
    }
    if (sent == 0) {
      last_error_ = EPIPE;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      last_error_ = errno;
      return false;
    }
    if (!WaitReady(POLLOUT, since, false)) return false;
  }
  return true;
}

int CSimpleSocket::Send(const char* bytes, std::size_t length) {
  if (!socket_.valid()) {
    last_error_ = EBADF;
    return 0;
  }
  while (length > 0) {
    if (!CanSend()) {
      last_error_ = ECANCELED;
      return 0;
    }
    const std::size_t piece = std::min(length, kSocketPiece);
    if (!SendPiece(bytes, piece)) return 0;
    OnSent(bytes, piece);
    bytes += piece;
    length -= piece;
  }
  return 1;
}

int CSimpleSocket::SendConverted(const char* bytes, std::size_t length) {
  // Converted block by block so a large message never needs a second full copy.
  LineEndState state;
  std::string converted;
  while (length > 0) {
    const std::size_t block = std::min(length, kSocketPiece);
    converted.clear();
    AppendConverted(bytes, block, state, converted);
    if (!Send(converted.data(), converted.size())) return 0;
    bytes += block;
    length -= block;
  }
  return 1;
}

int CSimpleSocket::SendFile(const std::string& path) { return SendFileImpl(path, false); }
int CSimpleSocket::SendFileConverted(const std::string& path) { return SendFileImpl(path, true); }

int CSimpleSocket::SendFileImpl(const std::string& path, bool convert) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    last_error_ = errno;
    return 0;
  }
  std::vector<char> block(kSocketPiece);
  LineEndState state;
  std::string converted;
  for (;;) {
    const ssize_t count = ::read(file.get(), block.data(), block.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      last_error_ = errno;
      return 0;
    }
    if (count == 0) return 1;
    const auto size = static_cast<std::size_t>(count);
    if (convert) {
      converted.clear();
      AppendConverted(block.data(), size, state, converted);
      if (!Send(converted.data(), converted.size())) return 0;
    } else if (!Send(block.data(), size)) {
      return 0;
    }
  }
}

int CSimpleSocket::Recv(char* buffer, std::size_t length) {
  length = std::min<std::size_t>(length, INT_MAX);
  if (!read_ahead_.empty()) {
    // Already shown to OnReceived when it came off the wire.
    const std::size_t count = std::min(length, read_ahead_.size());
    std::memcpy(buffer, read_ahead_.data(), count);
    read_ahead_.erase(0, count);
    return static_cast<int>(count);
  }
  if (!socket_.valid()) {
    last_error_ = EBADF;
    return -1;
  }
  ssize_t count;
  do {
    count = RawRecv(buffer, length);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    last_error_ = errno;
    return -1;
  }
  if (count > 0) OnReceived(buffer, static_cast<std::size_t>(count));
  return static_cast<int>(count);
}

int CSimpleSocket::RecvExact(char* buffer, std::size_t length) {
  std::size_t received = 0;
  auto since = Clock::now();
  while (received < length) {
    if (!WaitReady(POLLIN, since, true)) return 0;
    const int count = Recv(buffer + received, length - received);
    if (count < 0 && WouldBlock()) continue;
    if (count <= 0) {
      if (count == 0) last_error_ = ECONNRESET;
      return 0;
    }
    received += static_cast<std::size_t>(count);
    since = Clock::now();
  }
  return 1;
}

int CSimpleSocket::RecvUntil(std::string& text, std::string_view terminator, std::size_t max_size) {
  text.clear();
  if (terminator.empty()) return 1;
  auto since = Clock::now();
  for (;;) {
    if (!WaitReady(POLLIN, since, true)) return 0;
    // Only the tail that could hold the start of a split terminator is searched again.
    const std::size_t old_size = text.size();
    const std::size_t search_from = old_size >= terminator.size() ? old_size - terminator.size() + 1 : 0;
    if (!read_ahead_.empty()) {
      text += read_ahead_;
      read_ahead_.clear();
    } else {
      text.resize(old_size + kSocketPiece);
      const int count = Recv(text.data() + old_size, kSocketPiece);
      text.resize(old_size + static_cast<std::size_t>(std::max(count, 0)));
      if (count < 0 && WouldBlock()) continue;
      if (count <= 0) {
        if (count == 0) last_error_ = ECONNRESET;
        return 0;
      }
      since = Clock::now();
    }

    const std::size_t found = text.find(terminator, search_from);
    const std::size_t end = found == std::string::npos ? std::string::npos : found + terminator.size();
    if (end != std::string::npos && end <= max_size) {
      read_ahead_.assign(text, end);
      text.resize(end);
      return 1;
    }
    // Past max_size the terminator can no longer fit (or arrived too late): give up,
    // leaving what lies beyond the limit unread.
    if (text.size() >= max_size) {
      read_ahead_.assign(text, max_size);
      text.resize(max_size);
      last_error_ = EMSGSIZE;
      return 0;
    }
  }
}

}  // namespace fm
