#pragma once
// The client side of a TLS connection over a socket the caller already connected, as
// the outbound mail client needs it after STARTTLS: no client certificate, no check of
// the server's certificate (opportunistic encryption between mail servers, where a
// refused handshake would only push the mail back to plain text), and the server's host
// name sent as SNI.
//
// The socket is switched to non-blocking mode for the handshake and stays so: Read and
// Write never block and report "try again" as -1 with errno EAGAIN, so the caller's own
// wait loop (with its time limit and stop flags) does the waiting.
//
// Threads: one thread at a time; the shared client context is safe across threads.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

namespace fm::platform {

class TlsClient {
 public:
  TlsClient() = default;
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  // Moving hands the connection's TLS state over (a connection parked for reuse).
  TlsClient(TlsClient&& other) noexcept;
  TlsClient& operator=(TlsClient&& other) noexcept;

  // Runs the handshake on `fd` with `host` as SNI (omitted when it is a numeric address),
  // waiting at most `limit` for each step of the peer, and asking `keep_going` (may be
  // empty) between waits so a stopping server is not held up. True when the connection is
  // encrypted; false with `error` holding a short reason otherwise.
  bool Handshake(int fd, const std::string& host, std::chrono::milliseconds limit,
                 const std::function<bool()>& keep_going, std::string& error);

  // After a successful handshake: the results and errno of send(2) and recv(2).
  ssize_t Write(const char* bytes, std::size_t length);
  ssize_t Read(char* buffer, std::size_t length);
  // Whether decrypted bytes wait inside the TLS layer (the socket may be silent).
  bool Pending() const;
  bool Active() const { return ssl_ != nullptr && established_; }

  // Sends close_notify when the connection is up (without waiting for the answer) and
  // frees the TLS state; the socket stays open and belongs to the caller.
  void Shutdown();

 private:
  SSL* ssl_ = nullptr;
  bool established_ = false;
};

}  // namespace fm::platform
