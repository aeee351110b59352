/*
 * Binds one service's listening sockets from its configuration and runs the accept thread, which
 * polls those sockets plus an eventfd that Stop writes to. For each accepted connection, AcceptOne
 * reads the peer's numeric address and checks it with Admit. It then registers the connection with
 * the connection monitor and hands the socket to the service's session factory. The resulting
 * session goes to the I/O thread. The accept thread may call Bind itself to reopen broken sockets,
 * so sockets_ and socket_count_ change on that thread while it runs.
 */
#include "net/io_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/config.h"
#include "core/event_log.h"
#include "core/exit_codes.h"
#include "core/ip_list.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "net/connection_monitor.h"
#include "net/session_factory.h"

namespace fm {

namespace {

// Pause before retrying when no socket is bound, poll fails, or accept4 fails; Stop's eventfd
// write cuts it short.
constexpr int kRetryMs = 100;
// A clearat value of 20 or less turns off the process-ending connection check in AcceptOne.
constexpr int kMinClearAt = 20;

// Text longer than the 512-byte buffer is cut short by snprintf rather than overflowing.
std::string Format(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Both names come back as numeric text, with no DNS lookup. On failure host and port are left
// unchanged.
bool NumericName(const sockaddr* address, socklen_t length, std::string& host, std::string& port) {
  char host_text[NI_MAXHOST];
  char port_text[NI_MAXSERV];
  if (::getnameinfo(address, length, host_text, sizeof host_text, port_text, sizeof port_text,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  host = host_text;
  port = port_text;
  return true;
}

// accept4 failures that say nothing about the listening socket itself.
bool TransientAcceptError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO ||
         error == EPERM || error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

CIoListener::CIoListener(CSvrContext& context, std::string service, bool implicit_tls)
    : context_(context), service_(std::move(service)), implicit_tls_(implicit_tls) {}

// The accept thread is joined before the I/O thread stops, so no session can be added to a
// stopping I/O thread.
CIoListener::~CIoListener() {
  Stop();
  io_.Stop();
}

// Binding settings use this prefix. For service "pop3d" with implicit TLS, Key("listenport") gives
// "pop3d/ssl/listenport".
std::string CIoListener::Key(std::string_view suffix) const {
  std::string key = service_;
  if (implicit_tls_) key += "/ssl";
  key += '/';
  key += suffix;
  return key;
}

// Unlike Key, this never adds "/ssl", so the plain and implicit TLS listeners read the same limits
// and lists.
std::string CIoListener::ServiceKey(std::string_view suffix) const {
  std::string key = service_;
  key += '/';
  key += suffix;
  return key;
}

void CIoListener::CloseSockets() {
  for (int i = 0; i < socket_count_; ++i) sockets_[static_cast<std::size_t>(i)].reset();
  socket_count_ = 0;
}

// The kernel is asked for each socket's local address, so a configured port of 0 reports the port
// actually assigned. Sockets whose name cannot be read are skipped.
std::vector<int> CIoListener::BoundPorts() const {
  std::vector<int> ports;
  for (int i = 0; i < socket_count_; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    std::string host, port;
    if (::getsockname(sockets_[static_cast<std::size_t>(i)].get(), reinterpret_cast<sockaddr*>(&address), &length) ==
            0 &&
        NumericName(reinterpret_cast<sockaddr*>(&address), length, host, port))
      ports.push_back(LeadingInt(port));
  }
  return ports;
}

// An empty address or "*" resolves to the wildcard addresses. Each IPv4 or IPv6 result gets its
// own socket, and a result that fails is logged and skipped. The result is true when at least one
// socket was stored.
bool CIoListener::OpenSockets(const std::string& address, int port) {
  CEventLog& log = context_.EventLog();
  const bool any = address.empty() || address == "*";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string port_text = std::to_string(port);
  addrinfo* results = nullptr;
  if (::getaddrinfo(any ? nullptr : address.c_str(), port_text.c_str(), &hints, &results) != 0) {
    log.SystemError(static_cast<uint32_t>(errno),
                    Format("tcp listener lookup back address: %s", any ? "0.0.0.0" : address.c_str()));
    return false;
  }
  if (results == nullptr) {
    log.SystemError(0, "null tcp listener address");
    return false;
  }
  bool stored = false;
  int seen = 0;
  // At most kMaxListenSockets lookup results are examined, whether or not they were usable.
  for (addrinfo* result = results; result != nullptr && seen < kMaxListenSockets; result = result->ai_next, ++seen) {
    const int family = result->ai_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const char* family_name = family == AF_INET ? "IPv4" : "IPv6";
    platform::UniqueFd fd(
        ::socket(family, result->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, result->ai_protocol));
    if (!fd) {
      log.SystemError(static_cast<uint32_t>(errno), Format("tcp listener can't create %s socket, %d, %d, %d",
                                                           family_name, family, result->ai_socktype,
                                                           result->ai_protocol));
      continue;
    }
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Separate IPv4 and IPv6 sockets on one port: without this the IPv6 wildcard would
    // also claim IPv4 and the IPv4 bind would fail.
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), result->ai_addr, result->ai_addrlen) != 0) {
      const char* shown = any ? (family == AF_INET ? "0.0.0.0" : "::0") : address.c_str();
      log.SystemError(static_cast<uint32_t>(errno), Format("tcp listener can't bind %s socket to %s:%s port, %d, %d, %d",
                                                           family_name, shown, port_text.c_str(), family,
                                                           result->ai_socktype, result->ai_protocol));
      continue;
    }
    if (::listen(fd.get(), backlog_) != 0) {
      log.SystemError(static_cast<uint32_t>(errno), "listen failed");
      continue;
    }
    // Storing stops once 63 sockets are held. The socket just made is then closed by its
    // destructor.
    if (socket_count_ >= kMaxListenSockets - 1) {
      log.SystemError(0, "too many listen socket used!");
      break;
    }
    sockets_[static_cast<std::size_t>(socket_count_++)] = std::move(fd);
    stored = true;
  }
  ::freeaddrinfo(results);
  return stored;
}

// Configuration is read again on every call, so a rebind after a failure uses the current
// settings.
void CIoListener::Bind() {
  CloseSockets();
  const CConfig& config = context_.Config();
  listen_port_ = config.GetInt(Key("listenport"));
  backlog_ = config.GetInt(Key("listenqueue"));
  // Any backlog of 5 or less becomes 5. For example, 0 becomes 5 while 6 stays 6.
  if (backlog_ < kMinBacklog + 1) backlog_ = kMinBacklog;
  const std::string addresses = config.GetString(Key("ipaddress"));
  if (addresses.empty()) {
    OpenSockets("", listen_port_);
    return;
  }
  std::string_view rest = addresses;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = TrimView(rest.substr(0, comma), " \t\r\n,");
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    // The last space separates the address from its own port.
    std::size_t space = entry.rfind(' ');
    if (space == std::string_view::npos) {
      OpenSockets(std::string(entry), listen_port_);
    } else {
      OpenSockets(std::string(TrimView(entry.substr(0, space))), LeadingInt(entry.substr(space + 1)));
    }
  }
  // When no listed address could be bound, the wildcard address on the configured port is tried
  // instead.
  if (socket_count_ == 0) {
    context_.EventLog().SystemError(0, "no avaiable binded socket, try to listen on lookup address!");
    OpenSockets("", listen_port_);
  }
}

// accept_stop_ is true only while no accept thread runs, so calling this on a running listener
// returns 0 without rebinding.
int CIoListener::Start() {
  if (!accept_stop_.load()) return 0;
  Bind();
  if (socket_count_ == 0) {
    context_.EventLog().ReportError("Can't start %s service, please make sure %d port is avaliable", service_.c_str(),
                                    listen_port_);
    return 0;
  }
  // The eventfd must exist before the thread starts, so that Stop can always wake its poll.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The flag is cleared before the thread starts; otherwise AcceptLoop would exit at once.
  accept_stop_ = false;
  try {
    accept_thread_ = std::thread(&CIoListener::AcceptLoop, this);
  } catch (const std::system_error&) {
    accept_stop_ = true;
    context_.EventLog().ReportError("Can't start %s service, create listen thread failed", service_.c_str());
    return 0;
  }
  // The I/O thread is started only once, because Stop leaves it and its sessions running across
  // restarts.
  if (!io_started_) {
    if (!io_.Start()) {
      context_.EventLog().SystemError(static_cast<uint32_t>(errno), "can't start service io thread");
      Stop();
      return 0;
    }
    io_started_ = true;
  }
  return 1;
}

void CIoListener::Stop() {
  if (accept_thread_.joinable()) {
    // The flag is set before the eventfd write, so the woken loop sees it. The join comes before
    // CloseSockets, so the thread never polls closed descriptors.
    accept_stop_ = true;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    accept_thread_.join();
  }
  CloseSockets();
}

// The eventfd is never read, so once Stop has written it every later wait returns at once.
bool CIoListener::WaitForWake(int milliseconds) {
  pollfd wait{wake_.get(), POLLIN, 0};
  ::poll(&wait, 1, milliseconds);
  return accept_stop_.load();
}

void CIoListener::AcceptLoop() {
  std::vector<pollfd> fds;
  while (!accept_stop_.load()) {
    // With nothing bound, the loop retries Bind every 100 ms until Stop.
    if (socket_count_ == 0) {
      if (WaitForWake(kRetryMs)) break;
      Bind();
      continue;
    }
    fds.clear();
    for (int i = 0; i < socket_count_; ++i) fds.push_back({sockets_[static_cast<std::size_t>(i)].get(), POLLIN, 0});
    // The wake descriptor goes last, so fds.back() is always it and the loop below skips it.
    fds.push_back({wake_.get(), POLLIN, 0});
    // Any poll failure other than EINTR is treated as broken sockets: pause, then rebind.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      if (WaitForWake(kRetryMs)) break;
      Bind();
      continue;
    }
    // Any event on the wake descriptor ends the loop, even if connections are waiting.
    if (fds.back().revents != 0) break;
    for (std::size_t i = 0; i + 1 < fds.size() && !accept_stop_.load(); ++i) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        Bind();  // the socket broke: open them all again
        break;
      }
      // Drain the queue: a burst of connections costs one poll, not one each.
      if (fds[i].revents & POLLIN)
        while (!accept_stop_.load() && AcceptOne(fds[i].fd)) {
        }
    }
  }
}

bool CIoListener::Admit(const std::string& ip, int port) {
  const CConfig& config = context_.Config();
  CEventLog& log = context_.EventLog();
  // With the flag set, only listed addresses are admitted; with it clear, listed addresses are
  // refused.
  const bool allow_list = config.GetInt(ServiceKey("connectioncontrol/flag")) != 0;
  const bool listed = MatchIPList(ip, config.GetString("_" + service_ + "_connect_ipaddress"), true) != 0;
  if (allow_list != listed) {
    log.SystemError(0, Format("IP:%s is refused by connection control", ip.c_str()));
    return false;
  }
  CConnectionMonitor& monitor = *context_.ConnectionMonitor();
  bool refused = false;
  // Counts cover every live record of the service, including those of the other TLS listener. With
  // maxconnections 100 and 100 live connections, the 101st is refused.
  if (monitor.Count(service_) >= config.GetInt(ServiceKey("maxconnections"))) {
    refused = true;
  } else if (MatchIPList(ip, config.GetString(ServiceKey("unlimitedipaddress")), true) == 0 &&
             monitor.Count(service_, ip) >= config.GetInt(ServiceKey("singleconnections"))) {
    refused = true;
  }
  // An implicit TLS listener refuses everything while the service's sslenabled setting is 0.
  if (!refused && implicit_tls_ && config.GetInt(ServiceKey("sslenabled")) == 0) refused = true;
  // Filter agents (event 8) see only connections the server itself would admit.
  if (!refused)
    refused = context_.FilterEvents().RefuseConnection(
        AdmissionInfo{ip, port, listen_port_, service_.c_str(), implicit_tls_});
  if (refused) log.SystemError(0, Format("IP:%s is refused due to too many connections/filter refused", ip.c_str()));
  return !refused;
}

bool CIoListener::AcceptOne(int listen_fd) {
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  platform::UniqueFd fd(
      ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC));
  CEventLog& log = context_.EventLog();
  if (!fd) {
    const int error = errno;
    // The queue is empty, so the caller goes back to poll.
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    // Only this one connection was lost; the queue may still hold others.
    if (error == EINTR || error == ECONNABORTED) return true;
    log.SystemError(static_cast<uint32_t>(error), "WSAAccept function failed");
    // Errors that point at the listening socket itself reopen all sockets.
    if (!TransientAcceptError(error)) Bind();
    WaitForWake(kRetryMs);
    return false;
  }
  SessionArgs args;
  if (!NumericName(reinterpret_cast<sockaddr*>(&peer), peer_length, args.peer_ip, args.peer_port)) {
    log.SystemError(static_cast<uint32_t>(errno), "tcp listener can't get peer addr, connection terminated");
    ::shutdown(fd.get(), SHUT_RDWR);
    return true;
  }
  if (!Admit(args.peer_ip, LeadingInt(args.peer_port))) return true;  // closed by the fd's destructor

  CConnectionMonitor& monitor = *context_.ConnectionMonitor();
  const int clear_at = context_.Config().GetInt(ServiceKey("clearat"));
  // This check runs after admission. With clearat 500 and 501 live records, the process ends.
  if (clear_at > kMinClearAt && monitor.Count(service_) > clear_at)
    EndProcess(ExitReason::kConnectionLimit, "Out of system connections limit, clear now");

  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  std::string local_port;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_length) == 0)
    NumericName(reinterpret_cast<sockaddr*>(&local), local_length, args.local_ip, local_port);
  args.local_port = LeadingInt(local_port);

  SessionFactory factory = FindSessionFactory(service_);
  // Without a factory the socket is closed by its destructor and no record exists yet.
  if (!factory) return true;
  // The sequence runs 1 to 98 and then wraps to 0.
  sequence_ = (sequence_ + 1) % 99;
  // Copies are kept because args is moved into the factory, and Remove still needs them.
  const std::string peer_ip = args.peer_ip;
  const std::string peer_port = args.peer_port;
  // The record is added before the session exists, so limit counts include it at once and the
  // monitor can shut down this socket number.
  args.record = monitor.Add(args.peer_ip, service_, args.peer_port, fd.get());
  args.context = &context_;
  args.io = &io_;
  args.service = service_;
  args.listen_port = listen_port_;
  args.sequence = sequence_;
  args.implicit_tls = implicit_tls_;
  args.socket = std::move(fd);
  std::shared_ptr<CIoSession> session = factory(std::move(args));
  if (session) {
    io_.AddSession(std::move(session));
  } else {
    // A session that was not created leaves no record behind.
    monitor.Remove(peer_ip, service_, peer_port);
  }
  return true;
}

}  // namespace fm
