#include "net/io_session.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/async_pool.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "net/connection_monitor.h"
#include "net/io_thread.h"
#include "platform/tls_server.h"

namespace fm {

CIoSession::CIoSession(SessionArgs args) : args_(std::move(args)) {}

CIoSession::~CIoSession() {
  // The record goes first: the monitor may shut the socket down by its number while the
  // record exists, so the number must not be closed (and reused) before.
  if (args_.record != nullptr && args_.context != nullptr && args_.context->ConnectionMonitor() != nullptr)
    args_.context->ConnectionMonitor()->Remove(args_.peer_ip, args_.service, args_.peer_port);
  args_.socket.reset();
}

unsigned CIoSession::EpollEvents() const {
  unsigned events = 0;
  if (want_receive_ || tls_state_ == TlsState::kStarting) events |= EPOLLIN;
  if (out_offset_ < out_.size()) events |= EPOLLOUT;
  return events;
}

bool CIoSession::Begin() {
  if (args_.implicit_tls) return StartTls();
  started_ = true;
  return OnStart();
}

void CIoSession::PostReceive() {
  want_receive_ = true;
  if (tls_state_ == TlsState::kActive && tls_->HasBufferedInput()) Io().MarkReady(shared_from_this());
}

void CIoSession::RunOnIoThread(std::function<void()> step) {
  Io().Post([self = shared_from_this(), step = std::move(step)]() mutable {
    if (self->ended_) return;
    step();
    if (self->close_requested_) {
      self->Io().End(self);
    } else {
      self->Io().Update(*self);
    }
  });
}

void CIoSession::RunOffIoThread(std::function<void()> step) {
  auto* request = new _tagIOSYNCRequest;
  request->routine = [self = shared_from_this(), step = std::move(step)](const std::atomic<bool>&) { step(); };
  Context().AsyncPool().Post(request);
}

void CIoSession::PostSend(std::string bytes, std::string* spare) {
  if (!Io().OnThread()) {
    RunOnIoThread([this, bytes = std::move(bytes)]() mutable { PostSend(std::move(bytes)); });
    return;
  }
  if (ended_) return;
  plaintext_queued_ += bytes.size();
  send_pending_ = true;
  if (tls_state_ == TlsState::kActive) {
    if (!tls_->Write(bytes)) {
      close_requested_ = true;
      return;
    }
    QueueCiphertext();
  } else {
    if (out_offset_ == out_.size()) {
      out_.swap(bytes);  // the bytes themselves, not a copy of them
      out_offset_ = 0;
      bytes.clear();
      if (spare != nullptr) spare->swap(bytes);
    } else {
      out_ += bytes;
    }
  }
  // Try at once: most replies fit the socket buffer, and the completion is then
  // delivered after the current callback instead of after another epoll round.
  if (!HandleWritable()) close_requested_ = true;
}

void CIoSession::QueueCiphertext() {
  if (out_offset_ == out_.size()) {
    out_.clear();
    out_offset_ = 0;
  }
  tls_->TakeOutput(out_);
}

bool CIoSession::HandleWritable() {
  while (out_offset_ < out_.size()) {
    ssize_t n = ::send(Socket(), out_.data() + out_offset_, out_.size() - out_offset_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // EPOLLOUT resumes it
      return false;
    }
    out_offset_ += static_cast<std::size_t>(n);
  }
  out_.clear();
  out_offset_ = 0;
  if (send_pending_) Io().MarkReady(shared_from_this());
  return true;
}

bool CIoSession::RunSendDone() {
  if (!send_pending_ || out_offset_ < out_.size()) return true;
  send_pending_ = false;
  const std::size_t bytes = plaintext_queued_;
  plaintext_queued_ = 0;
  return OnSendDone(bytes);
}

bool CIoSession::StartTls() {
  CConfig& config = Context().Config();
  // The certificate is chosen by the address and port the peer connected to, so one
  // listener on several addresses can present a certificate per address.
  const CConfig::Certificate certificate = config.GetCertificate(args_.local_ip, args_.local_port);
  std::string error;
  std::shared_ptr<SSL_CTX> tls_context = Context().Certificates().Get(certificate.path, certificate.password, &error);
  if (!tls_context) {
    Context().EventLog().SystemError(0, "TLS cannot start: " + error);
    return false;
  }
  tls_ = std::make_unique<platform::TlsServerSession>(std::move(tls_context));
  tls_state_ = TlsState::kStarting;
  return true;
}

bool CIoSession::Handshake(std::string_view ciphertext) {
  tls_->Feed(ciphertext);
  const auto status = tls_->Handshake();
  QueueCiphertext();
  if (status == platform::TlsServerSession::HandshakeStatus::kError) {
    HandleWritable();  // the alert, if the socket takes it
    return false;
  }
  if (!HandleWritable()) return false;
  if (status == platform::TlsServerSession::HandshakeStatus::kWantMore) return true;
  tls_state_ = TlsState::kActive;
  if (!started_) {
    started_ = true;
    if (!OnStart()) return false;
  } else if (!OnTlsStarted()) {
    return false;
  }
  return DeliverPlaintext();
}

bool CIoSession::HandleReadable(char* buffer, std::size_t size) {
  if (tls_state_ == TlsState::kNone) size = std::min(size, ReceiveLimit());
  ssize_t n;
  do {
    n = ::recv(Socket(), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  if (args_.record != nullptr) args_.record->Touch();
  const std::string_view data(buffer, static_cast<std::size_t>(n));
  switch (tls_state_) {
    case TlsState::kStarting:
      return Handshake(data);
    case TlsState::kActive:
      tls_->Feed(data);
      return DeliverPlaintext();
    case TlsState::kNone:
      break;
  }
  if (!want_receive_) return true;  // not asked for: epoll should not have reported it
  want_receive_ = false;
  return OnReceiveDone(data);
}

bool CIoSession::DeliverPlaintext() {
  std::string plaintext;
  while (want_receive_ && tls_state_ == TlsState::kActive && !ended_ && !close_requested_) {
    plaintext.clear();
    switch (tls_->Read(plaintext, ReceiveLimit())) {
      case platform::TlsServerSession::ReadStatus::kData:
        want_receive_ = false;
        if (!OnReceiveDone(plaintext)) return false;
        break;
      case platform::TlsServerSession::ReadStatus::kWantMore:
        // Reading may have produced records of its own (TLS 1.3 key updates).
        QueueCiphertext();
        return HandleWritable();
      case platform::TlsServerSession::ReadStatus::kClosed:
      case platform::TlsServerSession::ReadStatus::kError:
        return false;
    }
  }
  return true;
}

}  // namespace fm
