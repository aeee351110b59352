#include "platform/tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace fm::platform {

namespace {

// OpenSSL hands out plaintext one record at a time; a record holds at most 16 kB.
constexpr std::size_t kReadSlice = 16 * 1024;

// Only sessions created from our own contexts resume, so the value merely has to be
// fixed; OpenSSL refuses to resume a session when it is unset and peers are verified.
constexpr unsigned char kSessionIdContext[] = "ferrymail";

// The first reason on this thread's error queue, then the queue emptied, so a stale
// entry never makes a later, unrelated call look failed.
std::string DrainErrorQueue(const char* fallback) {
  std::string reason;
  unsigned long code = ERR_peek_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    reason = buffer;
  }
  ERR_clear_error();
  return reason.empty() ? std::string(fallback) : reason;
}

}  // namespace

std::shared_ptr<SSL_CTX> MakeServerContext(X509* cert, EVP_PKEY* key, STACK_OF(X509) * chain,
                                           std::string& error) {
  ERR_clear_error();
  if (cert == nullptr || key == nullptr) {
    error = "no certificate or no private key";
    return nullptr;
  }
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) {
    error = DrainErrorQueue("cannot create TLS context");
    return nullptr;
  }
  SSL_CTX* ctx = context.get();

  // TLS 1.0 and 1.1 are broken enough that a mail client still limited to them is better
  // left to plain text than given a false sense of protection.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    error = DrainErrorQueue("cannot set the lowest TLS version");
    return nullptr;
  }
  // Renegotiation in TLS 1.2 has a long history of attacks and costs the server a full
  // handshake on demand, which a client could repeat forever; mail never needs it.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
  // Idle mail connections are common; giving the record buffers back while a session
  // waits keeps thousands of them cheap.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Old clients without elliptic curves still get forward secrecy from DHE with
  // parameters sized to the certificate.
  SSL_CTX_set_dh_auto(ctx, 1);

  if (SSL_CTX_use_certificate(ctx, cert) != 1) {
    error = DrainErrorQueue("certificate refused");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    error = DrainErrorQueue("private key refused");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    error = "the private key does not belong to the certificate";
    return nullptr;
  }
  if (chain != nullptr && sk_X509_num(chain) > 0 && SSL_CTX_set1_chain(ctx, chain) != 1) {
    error = DrainErrorQueue("certificate chain refused");
    return nullptr;
  }
  error.clear();
  return context;
}

TlsServerSession::TlsServerSession(std::shared_ptr<SSL_CTX> context)
    : context_(std::move(context)) {
  if (!context_) {
    failed_ = true;
    last_error_ = "no TLS context";
    return;
  }
  ERR_clear_error();
  ssl_ = SSL_new(context_.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl_);
    ssl_ = nullptr;
    RecordFailure("cannot create TLS session");
    return;
  }
  // An empty memory BIO must read as "try again later", never as end of file; -1 is
  // the default, set here because the whole design depends on it.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl_, in, out);  // the session owns both from here on
  network_in_ = in;
  network_out_ = out;
  SSL_set_accept_state(ssl_);
}

TlsServerSession::~TlsServerSession() { SSL_free(ssl_); }

void TlsServerSession::RecordFailure(const char* what) {
  failed_ = true;
  last_error_ = DrainErrorQueue(what);
}

void TlsServerSession::Feed(std::string_view ciphertext) {
  if (network_in_ == nullptr) return;
  while (!ciphertext.empty()) {
    int slice = static_cast<int>(std::min<std::size_t>(ciphertext.size(), INT_MAX));
    int written = BIO_write(network_in_, ciphertext.data(), slice);
    if (written <= 0) {
      // Only an allocation failure gets here; the session cannot go on without the bytes.
      RecordFailure("out of memory for received data");
      return;
    }
    ciphertext.remove_prefix(static_cast<std::size_t>(written));
  }
}

TlsServerSession::HandshakeStatus TlsServerSession::Handshake() {
  if (handshake_done_) return HandshakeStatus::kDone;
  if (failed_) return HandshakeStatus::kError;
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    handshake_done_ = true;
    return HandshakeStatus::kDone;
  }
  int reason = SSL_get_error(ssl_, result);
  if (reason == SSL_ERROR_WANT_READ) return HandshakeStatus::kWantMore;
  RecordFailure("TLS handshake failed");
  return HandshakeStatus::kError;
}

TlsServerSession::ReadStatus TlsServerSession::Read(std::string& plaintext_out,
                                                    std::size_t max_bytes) {
  if (!handshake_done_ || failed_) return ReadStatus::kError;
  if (peer_closed_) return ReadStatus::kClosed;
  if (max_bytes == 0) return ReadStatus::kWantMore;

  const std::size_t start = plaintext_out.size();
  std::size_t taken = 0;
  while (taken < max_bytes) {
    const std::size_t want = std::min(max_bytes - taken, kReadSlice);
    const std::size_t at = plaintext_out.size();
    plaintext_out.resize(at + want);
    std::size_t got = 0;
    ERR_clear_error();
    int result = SSL_read_ex(ssl_, plaintext_out.data() + at, want, &got);
    plaintext_out.resize(at + (result == 1 ? got : 0));
    if (result == 1) {
      taken += got;
      continue;
    }
    int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ) break;
    if (reason == SSL_ERROR_ZERO_RETURN) {
      peer_closed_ = true;
      ERR_clear_error();
    } else {
      RecordFailure("TLS read failed");
    }
    break;
  }
  if (plaintext_out.size() > start) return ReadStatus::kData;
  if (peer_closed_) return ReadStatus::kClosed;
  if (failed_) return ReadStatus::kError;
  return ReadStatus::kWantMore;
}

std::size_t TlsServerSession::Pending() const {
  if (ssl_ == nullptr) return 0;
  int pending = SSL_pending(ssl_);
  return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

bool TlsServerSession::HasBufferedInput() const {
  if (ssl_ == nullptr) return false;
  return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1 ||
         BIO_ctrl_pending(network_in_) > 0;
}

bool TlsServerSession::Write(std::string_view plaintext) {
  if (!handshake_done_ || failed_ || shutdown_sent_) return false;
  if (plaintext.empty()) return true;
  ERR_clear_error();
  std::size_t written = 0;
  // Without SSL_MODE_ENABLE_PARTIAL_WRITE OpenSSL writes everything or fails, and a
  // memory BIO never pushes back, so one call either takes all of it or the session
  // is broken.
  if (SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written) != 1 ||
      written != plaintext.size()) {
    RecordFailure("TLS write failed");
    return false;
  }
  return true;
}

void TlsServerSession::Shutdown() {
  if (!handshake_done_ || failed_ || shutdown_sent_) return;
  shutdown_sent_ = true;
  ERR_clear_error();
  // Returns 0 ("sent ours, the peer's not seen yet"), which is all we want: the caller
  // closes the connection once the alert is out, as mail servers always have.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool TlsServerSession::TakeOutput(std::string& out) {
  if (network_out_ == nullptr) return false;
  const std::size_t waiting = BIO_ctrl_pending(network_out_);
  if (waiting == 0) return false;
  const std::size_t at = out.size();
  out.resize(at + waiting);
  std::size_t got = 0;
  if (BIO_read_ex(network_out_, out.data() + at, waiting, &got) != 1) got = 0;
  out.resize(at + got);
  return got > 0;
}

}  // namespace fm::platform
