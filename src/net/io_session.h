#pragma once
// The base of every network session (SMTP, POP3, IMAP4, remote operation). A session
// never touches its socket: it asks its listener's I/O thread for the next bytes
// (PostReceive) or to send bytes (PostSend), and the thread calls it back when that is
// done. TLS is carried out below it: a TLS session sees plaintext in OnReceiveDone and
// hands plaintext to PostSend.
//
// Threading: every On* callback runs on the listener's I/O thread, one at a time, so a
// session needs no lock against itself. PostSend and RunOnIoThread may also be called from
// a pool worker; everything else only from the I/O thread. A callback returns false to
// end the session.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace fm {

class CIoThread;
class CSvrContext;
struct ConnectionRecord;

namespace platform {
class TlsServerSession;
}

// What a listener gives the session it creates for an admitted connection.
struct SessionArgs {
  CSvrContext* context = nullptr;
  CIoThread* io = nullptr;
  ConnectionRecord* record = nullptr;  // owned by the connection monitor
  platform::UniqueFd socket;           // connected, non-blocking
  std::string service;                 // "smtpd", "pop3d", "imap4d", "rocd"
  std::string peer_ip;
  std::string peer_port;
  std::string local_ip;
  int local_port = 0;                  // the port the peer connected to
  int listen_port = 0;                 // the listener's "/listenport"
  int sequence = 0;                    // 1..98, then 0
  bool implicit_tls = false;
};

class CIoSession : public std::enable_shared_from_this<CIoSession> {
 public:
  explicit CIoSession(SessionArgs args);
  // Removes the connection record (which writes the connection journal) and closes the
  // socket, in that order.
  virtual ~CIoSession();

  CIoSession(const CIoSession&) = delete;
  CIoSession& operator=(const CIoSession&) = delete;

  // The first call after admission. On an implicit-TLS listener it comes once the TLS
  // handshake has completed, so the service greets the same way on both listeners.
  virtual bool OnStart() = 0;
  // Bytes that arrived after a PostReceive: at most ReceiveLimit() of them.
  virtual bool OnReceiveDone(std::string_view data) = 0;
  // Everything handed to PostSend so far has been written; `bytes` counts the plaintext.
  virtual bool OnSendDone(std::size_t bytes) = 0;
  // A TLS handshake started with StartTls has completed.
  virtual bool OnTlsStarted() { return true; }
  // Called once when the session ends, before it is destroyed.
  virtual void OnEnd() {}
  // IMAP IDLE: notices posted to this session are delivered only while this is true.
  virtual bool WantsNotices() const { return false; }
  virtual void OnNotice(std::string_view /*text*/) {}
  // The most bytes one OnReceiveDone carries (the service's receive buffer size).
  virtual std::size_t ReceiveLimit() const { return 8194; }

  // Asks for the next bytes from the peer.
  void PostReceive();
  // Queues bytes for the peer (encrypted when TLS is active); OnSendDone follows when
  // all queued bytes are written. With `spare`, called on the I/O thread, the buffer of
  // the bytes written last comes back there (emptied, its capacity kept) for the next
  // reply: a long response sent in large pieces then reuses two buffers instead of
  // mapping and faulting in fresh memory for every piece.
  void PostSend(std::string bytes, std::string* spare = nullptr);
  // Runs `step` on this session's I/O thread, as a callback would run, unless the session
  // has ended by then. For work finished on another thread (a pool worker) that must touch
  // the session's state.
  void RunOnIoThread(std::function<void()> step);
  // Runs `step` on an asynchronous-pool worker with the session kept alive, for work that
  // may wait on the disk or the network; the step answers through RunOnIoThread, and until
  // then the session has nothing outstanding.
  void RunOffIoThread(std::function<void()> step);
  // Starts TLS on the connection with the certificate configured for its local address
  // and port. False when TLS cannot start (no usable certificate): the service then
  // answers with its error reply and stays in plaintext.
  bool StartTls();
  // Ends the session after the current callback returns.
  void Close() { close_requested_ = true; }

  bool TlsActive() const { return tls_state_ == TlsState::kActive; }
  const std::string& Service() const { return args_.service; }
  const std::string& PeerIp() const { return args_.peer_ip; }
  const std::string& PeerPort() const { return args_.peer_port; }
  const std::string& LocalIp() const { return args_.local_ip; }
  int ListenPort() const { return args_.listen_port; }
  int LocalPort() const { return args_.local_port; }
  int Sequence() const { return args_.sequence; }
  int Socket() const { return args_.socket.get(); }
  CSvrContext& Context() const { return *args_.context; }
  CIoThread& Io() const { return *args_.io; }
  ConnectionRecord* Record() const { return args_.record; }

 private:
  friend class CIoThread;
  enum class TlsState { kNone, kStarting, kActive };

  // Driven by the I/O thread. Each returns false when the session must end.
  bool Begin();
  bool HandleReadable(char* buffer, std::size_t size);
  bool HandleWritable();
  bool DeliverPlaintext();
  bool RunSendDone();
  bool Handshake(std::string_view ciphertext);
  void QueueCiphertext();
  unsigned EpollEvents() const;

  SessionArgs args_;
  bool want_receive_ = false;
  bool close_requested_ = false;
  bool ended_ = false;
  unsigned registered_events_ = 0;  // what epoll watches for this socket now
  bool started_ = false;
  std::string out_;               // bytes still to write
  std::size_t out_offset_ = 0;
  std::size_t plaintext_queued_ = 0;  // reported by the next OnSendDone
  bool send_pending_ = false;
  TlsState tls_state_ = TlsState::kNone;
  std::unique_ptr<platform::TlsServerSession> tls_;
};

}  // namespace fm
