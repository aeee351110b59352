#pragma once
// One TCP service on its configured addresses: the listening sockets, an accept thread
// that admits or refuses each connection (address lists, connection limits, TLS switch,
// filter agents) and creates the service's session, and the I/O thread that runs those
// sessions. SMTP, POP3 and IMAP4 have a second listener for implicit TLS, which binds to
// "<service>/ssl/..." but shares the service's limits and lists.

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "net/io_thread.h"
#include "platform/unique_fd.h"

namespace fm {

class CSvrContext;

inline constexpr int kMaxListenSockets = 64;
inline constexpr int kMinBacklog = 5;

class CIoListener {
 public:
  CIoListener(CSvrContext& context, std::string service, bool implicit_tls);
  // Stops accepting, then stops the I/O thread (ending its sessions).
  ~CIoListener();

  CIoListener(const CIoListener&) = delete;
  CIoListener& operator=(const CIoListener&) = delete;

  // Binds and starts the accept and I/O threads. 1 when listening, else 0 (the reason
  // is logged).
  int Start();
  // Stops accepting and closes the listening sockets; sessions go on.
  void Stop();

  const std::string& Service() const { return service_; }
  bool ImplicitTls() const { return implicit_tls_; }
  // The ports actually listened on (for logs and tests), in socket order.
  std::vector<int> BoundPorts() const;
  CIoThread& Io() { return io_; }

 private:
  std::string Key(std::string_view suffix) const;      // "<bind prefix>/<suffix>"
  std::string ServiceKey(std::string_view suffix) const;  // "<service>/<suffix>"
  void Bind();
  bool OpenSockets(const std::string& address, int port);
  void CloseSockets();
  void AcceptLoop();
  // Accepts and admits one connection. False when there was none to accept (or accepting
  // failed), so the caller goes back to waiting.
  bool AcceptOne(int listen_fd);
  bool Admit(const std::string& ip, int port);
  bool WaitForWake(int milliseconds);

  CSvrContext& context_;
  std::string service_;
  bool implicit_tls_;
  int listen_port_ = 0;
  int backlog_ = 0;
  std::array<platform::UniqueFd, kMaxListenSockets> sockets_;
  int socket_count_ = 0;
  std::atomic<bool> accept_stop_{true};
  std::thread accept_thread_;
  platform::UniqueFd wake_;
  int sequence_ = 0;
  CIoThread io_;
  bool io_started_ = false;
};

}  // namespace fm
