#pragma once
// The blocking client socket the outbound mail client talks through: connect with a time
// limit (optionally from a chosen local address), send in bounded pieces, and receive
// exact counts or up to a terminator while watching a time limit and the server's stop
// flags. Every operation is virtual, and the wire itself is reached only through
// RawSend/RawRecv/InputPending, so a TLS client can derive from it and replace just those.
// Owned by one thread; only the stop flags are touched by others.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace fm {

// The largest piece handed to the kernel at once, and the block size file sends read in.
inline constexpr std::size_t kSocketPiece = 8194;
inline constexpr int kDefaultSocketTimeout = 300;  // seconds

// One resolved address to try, in the form socket()/connect() want it.
struct SocketEndpoint {
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

class CSimpleSocket {
 public:
  CSimpleSocket() = default;
  virtual ~CSimpleSocket();
  CSimpleSocket(const CSimpleSocket&) = delete;
  CSimpleSocket& operator=(const CSimpleSocket&) = delete;

  // CloseSocket; always 1.
  virtual int Close();

  // Closes any socket, then tries each address `host` resolves to, in resolver order,
  // until one connects. IPv4 and IPv6 only, and IPv6 only while enabled. Each attempt
  // binds the local address (BindLocal) and may take up to the time limit. Returns 1 on
  // the first success (local and peer addresses recorded); 0 when none worked, with
  // LastError() holding the reason of the last attempt (EHOSTUNREACH when the name did
  // not resolve, EAFNOSUPPORT when no address had a usable family, ECANCELED when a
  // stop flag was raised, ETIMEDOUT when the peer did not answer in time).
  virtual int Connect(const std::string& host, int port);

  // Called for each attempt of Connect with the fresh, unconnected socket. Without a
  // configured local address there is nothing to do. Otherwise binds to that numeric
  // address (port 0) in the family of `result`; a failure records BindFailed/BindError
  // and, when close-on-bind-failure is set, closes the socket and returns false (give up
  // on this address). Returns whether Connect should go on with the connect.
  virtual bool BindLocal(const addrinfo& result);

  // Shuts the connection down both ways and closes it; forgets unread received bytes.
  virtual void CloseSocket();

  // Closes any socket and takes over `fd`, an already connected stream socket.
  virtual void Attach(platform::UniqueFd fd);
  // Gives the connected socket away (to park it for reuse); this object is closed after.
  platform::UniqueFd Detach();

  // Sends the file's bytes as they are, read in kSocketPiece blocks. 1 when all of it
  // went out; 0 when the file could not be read or a Send failed.
  virtual int SendFile(const std::string& path);

  // Sends all `length` bytes in pieces of at most kSocketPiece. Before each piece asks
  // CanSend, after each piece reports it to OnSent. Waiting for room in the socket ends
  // once a whole time limit passes without any byte leaving, so a peer that stops
  // reading cannot hold the caller forever. 1 when everything went out, else 0.
  virtual int Send(const char* bytes, std::size_t length);
  // Derived classes overriding the pointer form should add `using CSimpleSocket::Send;`.
  int Send(std::string_view bytes) { return Send(bytes.data(), bytes.size()); }

  // Like SendFile/Send, but a bare LF becomes CR LF on the way out: a CR is inserted
  // before every LF not already preceded by CR, except an LF that is the very first
  // byte sent by the call (kept as it is). The CR state carries across file blocks.
  virtual int SendFileConverted(const std::string& path);
  virtual int SendConverted(const char* bytes, std::size_t length);

  // One receive of at most `length` bytes (bytes already read ahead by RecvUntil come
  // first). Blocks until something arrives: RecvExact and RecvUntil wait with the time
  // limit before calling it. New bytes from the wire go to OnReceived. Returns the
  // count, 0 when the peer closed, -1 on an error (LastError()).
  virtual int Recv(char* buffer, std::size_t length);

  // Receives exactly `length` bytes. Gives up (0) when a whole time limit passes
  // without a byte arriving (the wait starts over after every piece, so a slow but
  // steady peer is never cut off), when a stop flag or CanRecv says so, or when the
  // peer closes or an error occurs. 1 when all bytes arrived.
  virtual int RecvExact(char* buffer, std::size_t length);

  // Replaces `text` with the bytes received up to and including the first occurrence
  // of `terminator`. Bytes that arrived after the terminator are kept for the next
  // receive, so replies sent together can be taken one line at a time. Gives up (0) on
  // the same conditions as RecvExact, or when the terminator is not within the first
  // `max_size` bytes; then `text` holds at most max_size bytes and anything past them
  // stays for the next receive. 1 on success.
  virtual int RecvUntil(std::string& text, std::string_view terminator, std::size_t max_size);

  // Whether sending / receiving may go on: false once either stop flag holds 1.
  virtual bool CanSend();
  virtual bool CanRecv();

  // Told about every piece that went out / came in over the wire; nothing here, a
  // derived client keeps its transcript with them.
  virtual void OnSent(const char* bytes, std::size_t length);
  virtual void OnReceived(const char* bytes, std::size_t length);

  // Numeric text of the connection's local and peer addresses; empty before a connect.
  const std::string& LocalAddress() const { return local_address_; }
  const std::string& PeerAddress() const { return peer_address_; }
  // errno of the last failure.
  int LastError() const { return last_error_; }
  // Whether binding the local address failed in the last attempt, and why (errno;
  // EADDRNOTAVAIL when the text is no numeric address of the right family).
  bool BindFailed() const { return bind_failed_; }
  int BindError() const { return bind_error_; }
  int Handle() const { return socket_.get(); }
  bool IsOpen() const { return socket_.valid(); }
  int Timeout() const { return timeout_seconds_; }

  // The receive time limit in seconds; connects and sends use it as well.
  void SetTimeout(int seconds) { timeout_seconds_ = seconds; }
  // A numeric address to connect from; empty means let the system choose.
  void SetLocalAddress(std::string address) {
    bind_local_ = !address.empty();
    local_bind_address_ = std::move(address);
  }
  void SetCloseOnBindFailure(bool close) { close_on_bind_failure_ = close; }
  void SetIpv6Enabled(bool enabled) { ipv6_enabled_ = enabled; }
  // Flags owned elsewhere (server shutdown, session abort); either may be null. They
  // are read while waiting, so raising one ends a wait within about kWaitSliceMs.
  void SetStopFlags(const std::atomic<int>* first, const std::atomic<int>* second) {
    stop_first_ = first;
    stop_second_ = second;
  }

  // How often a wait wakes up to look at the stop flags.
  static constexpr int kWaitSliceMs = 100;

 protected:
  // The resolver step of Connect: every address of `host`:`port` in resolver order, or
  // none (LastError() EHOSTUNREACH). A test or a caller with its own resolver replaces it.
  virtual std::vector<SocketEndpoint> Resolve(const std::string& host, int port);

  // The wire: one non-blocking send / one receive, with the results and errno of
  // send(2)/recv(2). EAGAIN from RawSend means "wait for room and try again".
  virtual ssize_t RawSend(const char* bytes, std::size_t length);
  virtual ssize_t RawRecv(char* buffer, std::size_t length);
  // Whether bytes are already waiting above the socket (a TLS layer's decrypted
  // buffer), so receiving must not wait for the socket to become readable.
  virtual bool InputPending() const { return false; }

  void SetLastError(int error) { last_error_ = error; }
  // Forgets bytes received past the last reply: what a server sent before a TLS
  // handshake must never be read as if it had come through the encrypted channel.
  void DiscardReadAhead() { read_ahead_.clear(); }

 private:
  using Clock = std::chrono::steady_clock;

  bool Stopped() const;
  // Whether the last receive found nothing yet on a non-blocking layer (TLS): wait again.
  bool WouldBlock() const;
  // Waits until the socket is ready for `events`, in slices so that CanRecv (when
  // `receiving`) or CanSend is asked regularly. False once the time limit has passed
  // since `since`, the check says stop, or poll fails; LastError() tells which.
  bool WaitReady(short events, Clock::time_point since, bool receiving);
  bool SendPiece(const char* bytes, std::size_t length);
  bool ConnectTimed(const SocketEndpoint& endpoint);
  void RecordAddresses();
  int SendFileImpl(const std::string& path, bool convert);

  int timeout_seconds_ = kDefaultSocketTimeout;
  std::string local_bind_address_;
  bool bind_local_ = false;
  bool bind_failed_ = false;
  int bind_error_ = 0;
  bool close_on_bind_failure_ = false;
  platform::UniqueFd socket_;
  const std::atomic<int>* stop_first_ = nullptr;
  const std::atomic<int>* stop_second_ = nullptr;
  std::string local_address_;
  std::string peer_address_;
  bool ipv6_enabled_ = true;
  int last_error_ = 0;
  // Received but not yet handed out (what followed a RecvUntil terminator).
  std::string read_ahead_;
};

}  // namespace fm
