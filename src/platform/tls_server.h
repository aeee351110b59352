#pragma once
// The server side of one TLS connection, run entirely over memory buffers. The network
// code owns the socket and its non-blocking event loop: it hands every received byte to
// Feed, drives Handshake and then Read/Write, and sends whatever TakeOutput yields. This
// class never touches a socket and never blocks, so one I/O thread can drive thousands
// of sessions, and the same code runs unchanged under tests and the fuzzer.
//
// The rule for output: after every call that may produce bytes for the peer (Handshake,
// Read, Write, Shutdown) the caller sends what TakeOutput yields. That includes the
// server's handshake messages, TLS 1.3 session tickets, key-update answers, and the alert
// OpenSSL writes when something fails, so an error is reported to the peer before the
// caller closes the connection.
//
// Threads: a session is not thread-safe; one thread at a time may call it (it may move
// between threads between calls). The SSL_CTX it shares with other sessions is safe to
// share across threads.

#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace fm::platform {

// Builds a server context around one certificate and its private key: TLS 1.2 at least
// (1.3 allowed), the server's cipher order preferred over the client's, no compression,
// no renegotiation (a TLS 1.2 client's request to renegotiate is refused with a warning
// and the connection goes on) and session tickets on, so returning clients resume
// without a full handshake.
//
// Borrows cert, key and chain (may be null: no intermediate certificates); the context
// takes references of its own, so the caller frees its copies as usual. Returns the
// context, freed when the last shared_ptr goes; on failure (key does not match the
// certificate, OpenSSL out of memory) returns nullptr and sets `error` to a short reason
// for the log.
std::shared_ptr<SSL_CTX> MakeServerContext(X509* cert, EVP_PKEY* key, STACK_OF(X509) * chain,
                                           std::string& error);

class TlsServerSession {
 public:
  enum class HandshakeStatus {
    kDone,      // handshake complete; Read and Write may be used
    kWantMore,  // needs more bytes from the peer (Feed, then call again)
    kError,     // fatal; send TakeOutput (the alert), then end the connection
  };

  enum class ReadStatus {
    kData,      // plaintext appended (at least one byte)
    kWantMore,  // nothing decryptable yet; wait for more bytes from the peer
    kClosed,    // the peer sent close_notify and every byte before it has been read
    kError,     // fatal; send TakeOutput (the alert), then end the connection
  };

  // Keeps `context` alive for the life of the session, so a certificate reload elsewhere
  // never pulls the context from under a running connection. A null context, or OpenSSL
  // failing to allocate the session, gives a session whose Handshake reports kError.
  explicit TlsServerSession(std::shared_ptr<SSL_CTX> context);
  ~TlsServerSession();
  TlsServerSession(const TlsServerSession&) = delete;
  TlsServerSession& operator=(const TlsServerSession&) = delete;

  // Bytes received from the peer, in order. Any split is fine: a record may arrive over
  // many calls and one call may hold several records. Nothing is decrypted here.
  void Feed(std::string_view ciphertext);

  // Advances the handshake with what has been fed. Once kDone it stays kDone; once kError
  // it stays kError. Bytes the client sent after its Finished message (its first command)
  // stay buffered for Read.
  HandshakeStatus Handshake();
  bool HandshakeDone() const { return handshake_done_; }

  // Appends up to max_bytes of decrypted data to plaintext_out, taking as many records
  // as have arrived whole. Returns kData when at least one byte was appended; otherwise kWantMore, kClosed or kError as described above. A close or
  // an error met after some data has been appended is reported by the next call, so no
  // plaintext is lost. Only after Handshake returned kDone; before that kError. A
  // max_bytes of 0 returns kWantMore without touching the session.
  //
  // The caller may stop reading early (its buffer is full): bytes fed but not yet read
  // stay inside the session and the next Read returns them without any new Feed.
  ReadStatus Read(std::string& plaintext_out, std::size_t max_bytes);

  // Plaintext bytes already decrypted and waiting: the next Read returns at least
  // min(Pending(), max_bytes) bytes without new input. Records fed but not yet decrypted
  // are not counted; HasBufferedInput covers those.
  std::size_t Pending() const;

  // True when anything fed has not yet been consumed (decrypted plaintext or raw record
  // bytes). An event loop that stopped reading early uses it to know it must call Read
  // again before waiting on the socket. A partial record also counts, so Read may still
  // answer kWantMore.
  bool HasBufferedInput() const;

  // Encrypts all of plaintext into the output buffer (take it with TakeOutput). Returns
  // false before the handshake is done, after a fatal error or after Shutdown. An empty
  // plaintext writes nothing and returns true.
  bool Write(std::string_view plaintext);

  // Queues close_notify for the peer (take it with TakeOutput). Does not wait for the
  // peer's own close_notify. Does nothing before the handshake is done, after an error
  // or when already called.
  void Shutdown();

  // Appends every byte waiting to go to the peer to `out`. Returns true when there was
  // at least one.
  bool TakeOutput(std::string& out);

  // A short description of the last failure (from OpenSSL's error queue), for the log;
  // empty while nothing failed.
  const std::string& LastError() const { return last_error_; }

 private:
  void RecordFailure(const char* what);

  std::shared_ptr<SSL_CTX> context_;
  SSL* ssl_ = nullptr;           // owns both BIOs below
  BIO* network_in_ = nullptr;    // what Feed writes and OpenSSL reads
  BIO* network_out_ = nullptr;   // what OpenSSL writes and TakeOutput drains
  bool handshake_done_ = false;
  bool failed_ = false;          // a fatal error happened; the session is dead
  bool peer_closed_ = false;     // close_notify received
  bool shutdown_sent_ = false;
  std::string last_error_;
};

}  // namespace fm::platform
