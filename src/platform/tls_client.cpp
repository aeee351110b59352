/*
 * Runs the client side of TLS over a socket the caller has already connected. Handshake makes the
 * socket non-blocking, attaches a session from one shared context, and drives it to completion
 * under a time limit and a stop check. Read and Write then report results the way recv and send
 * do. Shutdown frees the session.
 */
#include "platform/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace fm::platform {

namespace {

SSL_CTX* ClientContext() {
  // One context for the whole process: building it loads the cipher tables, which is
  // far too slow to repeat for every outgoing connection.
  static SSL_CTX* const context = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return ctx;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Writes are retried with the same buffer from our send loop, possibly after it was
    // partly taken; these modes allow exactly that.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
  }();
  return context;
}

bool IsNumericAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  // Server Name Indication may not carry an IP literal, so numeric hosts in either family are
  // recognized and skip it.
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string OpenSslError(const char* what) {
  std::string text = what;
  // Reports only the first queued error, then clears the rest so they do not confuse the next
  // call.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// The errno convention of send(2)/recv(2) for one SSL_read/SSL_write result.
ssize_t AsSocketResult(SSL* ssl, int result) {
  if (result > 0) return result;
  // WANT_READ and WANT_WRITE become EAGAIN, so callers wait and retry as on a non-blocking socket.
  // A close_notify from the peer reads as 0, the end of the stream.
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      // Gives the caller an errno even when the failure left none.
      if (errno == 0) errno = ECONNRESET;
      ERR_clear_error();
      return -1;
    default:
      ERR_clear_error();
      errno = EPROTO;
      return -1;
  }
}

}  // namespace

TlsClient::~TlsClient() { Shutdown(); }

TlsClient::TlsClient(TlsClient&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)), established_(std::exchange(other.established_, false)) {}

TlsClient& TlsClient::operator=(TlsClient&& other) noexcept {
  if (this != &other) {
    Shutdown();
    ssl_ = std::exchange(other.ssl_, nullptr);
    established_ = std::exchange(other.established_, false);
  }
  return *this;
}

bool TlsClient::Handshake(int fd, const std::string& host, std::chrono::milliseconds limit,
                          const std::function<bool()>& keep_going, std::string& error) {
  // Drops any earlier session, so Handshake can be called again on the same object.
  Shutdown();
  SSL_CTX* context = ClientContext();
  if (context == nullptr) {
    error = OpenSslError("no TLS client context");
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // The loop below needs SSL_do_handshake to return instead of blocking, so that it can poll with
  // timeouts.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    error = "cannot make the socket non-blocking";
    return false;
  }
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) {
    error = OpenSslError("cannot create the TLS session");
    Shutdown();
    return false;
  }
  SSL_set_connect_state(ssl_);
  if (!host.empty() && !IsNumericAddress(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());

  constexpr int kSliceMs = 100;
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      established_ = true;
      return true;
    }
    const int reason = SSL_get_error(ssl_, result);
    short events = 0;
    // The session says which direction it waits for; polling only that one avoids waking on the
    // other.
    if (reason == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (reason == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      error = OpenSslError(reason == SSL_ERROR_SYSCALL ? "connection lost in the TLS handshake"
                                                       : "TLS handshake failed");
      Shutdown();
      return false;
    }
    // Each step of the peer gets the whole limit, as every other receive does.
    for (;;) {
      // Checked before every poll slice, so a stop is noticed within about 100 ms.
      if (keep_going && !keep_going()) {
        error = "stopped";
        Shutdown();
        return false;
      }
      const auto waited = std::chrono::steady_clock::now() - since;
      if (waited >= limit) {
        error = "TLS handshake timed out";
        Shutdown();
        return false;
      }
      pollfd entry{fd, events, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited).count();
      // Waits at most one slice or what is left of the limit: with a 30000 ms limit and 29950 ms
      // waited, it waits 50 ms.
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
      if (ready < 0 && errno != EINTR) {
        error = "poll failed in the TLS handshake";
        Shutdown();
        return false;
      }
      if (ready > 0) break;
    }
    since = std::chrono::steady_clock::now();
  }
}

ssize_t TlsClient::Write(const char* bytes, std::size_t length) {
  if (!Active()) {
    errno = ENOTCONN;
    return -1;
  }
  // SSL_get_error reads the thread's error queue, so the queue is emptied first to leave only this
  // call's errors.
  ERR_clear_error();
  // SSL_write takes an int length; capping it at 1 << 30 keeps large lengths from overflowing, and
  // partial writes let the caller send the rest later.
  return AsSocketResult(ssl_, SSL_write(ssl_, bytes, static_cast<int>(std::min<std::size_t>(length, 1 << 30))));
}

ssize_t TlsClient::Read(char* buffer, std::size_t length) {
  if (!Active()) {
    errno = ENOTCONN;
    return -1;
  }
  ERR_clear_error();
  return AsSocketResult(ssl_, SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(length, 1 << 30))));
}

// Decrypted bytes already held by the session do not show in a poll on the socket, so callers
// check this before waiting.
bool TlsClient::Pending() const { return Active() && SSL_pending(ssl_) > 0; }

void TlsClient::Shutdown() {
  if (ssl_ == nullptr) return;
  // close_notify is sent only after a completed handshake; a session that failed midway is just
  // freed.
  if (established_) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();
  ssl_ = nullptr;
  established_ = false;
}

}  // namespace fm::platform
