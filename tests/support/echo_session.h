#pragma once
// A session for exercising the frame: greets, then echoes each chunk it receives;
// "QUIT" ends it, "TLS" starts TLS (after answering in plaintext), "NOTIFY" makes it
// accept notices.

#include <string>

#include "net/io_session.h"

namespace fm::test {

class EchoSession : public CIoSession {
 public:
  using CIoSession::CIoSession;

  bool OnStart() override {
    PostSend("+OK echo ready\r\n");
    return true;
  }
  bool OnReceiveDone(std::string_view data) override {
    if (data.starts_with("QUIT")) return false;
    if (data.starts_with("TLS")) {
      starting_tls_ = true;
      PostSend("+OK begin TLS\r\n");
      return true;
    }
    if (data.starts_with("NOTIFY")) {
      listening_ = true;
      PostSend("+OK listening\r\n");
      return true;
    }
    PostSend(std::string(data));
    return true;
  }
  bool OnSendDone(std::size_t) override {
    if (starting_tls_) {
      starting_tls_ = false;
      if (!StartTls()) PostSend("-ERR no TLS\r\n");
      return true;
    }
    PostReceive();
    return true;
  }
  bool OnTlsStarted() override {
    PostReceive();
    return true;
  }
  bool WantsNotices() const override { return listening_; }
  void OnNotice(std::string_view text) override { PostSend("* " + std::string(text) + "\r\n"); }

 private:
  bool starting_tls_ = false;
  bool listening_ = false;
};

}  // namespace fm::test
