#pragma once
// The outbound SMTP client: delivers one queued message to one remote recipient. It
// chooses the servers (a host the caller names, an alias domain's relay host, the
// external relay, or the recipient domain's MX records with the address fallback), holds
// the dialogue with each in turn (greeting, EHLO/HELO, STARTTLS, AUTH LOGIN, MAIL, one
// RCPT, DATA), rewrites and signs the header on the way out, streams the body from the
// file, and classifies every failure as permanent or temporary for the caller's retry
// decision. Connections are reused through the process-wide outbound connection cache.
//
// One object per delivery worker, used for that worker's remote recipients one after
// another; nothing in it is shared.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/outbound_host.h"
#include "net/simple_socket.h"
#include "platform/tls_client.h"

namespace fm {

class CConfig;
class CDebugTrack;
class COutboundConnections;
class CSvrContext;
class CTranscript;
struct CachedConnection;

// One delivery: what the send operation is given.
struct OutboundMessage {
  int file = -1;              // the open queue file (read with positioned reads)
  std::string host_list;      // hosts the caller chose, else empty
  std::string auth_user;      // the authenticated sender, may be empty
  std::string forwarder;      // the forwarding account, may be empty
  std::string sender;         // envelope sender ("" for the null sender)
  std::string recipient;
  std::optional<std::string> relay_host;  // when set, the only host tried
  std::string reference;      // the caller's message reference, for the journals
};

class CSmtpSend : public CSimpleSocket {
 public:
  // `trace` is the owner's debug track of the message.
  CSmtpSend(CSvrContext& root, CDebugTrack& trace);
  ~CSmtpSend() override;
  CSmtpSend(const CSmtpSend&) = delete;
  CSmtpSend& operator=(const CSmtpSend&) = delete;

  // What the caller sets before Send.
  void SetHeloName(std::string name) { helo_name_ = std::move(name); }
  void SetSpecifiedHost(bool specified) { specified_host_ = specified; }
  void SetRetry(bool retry) { retry_ = retry; }

  // True when the final reply to the data was positive.
  bool Send(const OutboundMessage& message);

  // After a failure: whether it may be retried, and why it failed ("MTA=..." first).
  bool Temporary() const { return temporary_; }
  const std::string& ErrorText() const { return error_text_; }
  // After a success: the host, ": " and the final reply.
  const std::string& LastReply() const { return last_reply_; }
  // The host entry of the last attempt.
  const std::string& CurrentHost() const { return current_host_; }

  void CloseSocket() override;
  using CSimpleSocket::Send;

 protected:
  std::vector<SocketEndpoint> Resolve(const std::string& host, int port) override;
  ssize_t RawSend(const char* bytes, std::size_t length) override;
  ssize_t RawRecv(char* buffer, std::size_t length) override;
  bool InputPending() const override;

 private:
  // smtp_send.cpp: route choice and the host loop.
  bool ChooseRoute(const OutboundMessage& message);
  void LookupMx(const std::string& domain);
  bool TryHosts(const OutboundMessage& message);
  void JournalFailure(const OutboundMessage& message, std::string_view reference);
  std::string SenderIdentity(const OutboundMessage& message) const;
  bool RequireTlsFor(const OutboundMessage& message);

  // outbound_session.cpp: the dialogue with one host.
  bool RunSession(const OutboundHost& host, const OutboundMessage& message);
  bool OpenConnection(const OutboundHost& host);
  bool ReadGreeting();
  std::string ChooseHeloName() const;
  bool Greet(const std::string& helo);
  bool StartTls(const std::string& helo);
  bool Authenticate(const OutboundHost& host, const OutboundMessage& message);
  bool AuthLogin(const OutboundMessage& message);
  bool SendEnvelope(const std::string& sender, const std::string& recipient);
  bool TransferData(const std::string& header, const OutboundMessage& message, long long body_offset);
  // Sends `command` (logged as `shown`, when given) and reads the reply into `reply`;
  // false on a socket failure, with the error text `send_error` or `recv_error`.
  bool Command(std::string_view command, std::string& reply, const char* send_error, const char* recv_error,
               std::string_view shown = {});
  bool ReadReply(std::string& reply);
  // A negative reply: "5" makes the failure permanent, "4" is noted.
  void Negative(std::string_view prefix, const std::string& reply);
  void SocketFailure(const char* format);

  // outbound_cache_use.cpp: taking and offering connections.
  bool UseCachedConnection(const std::string& domain, const std::string& host);
  void OfferToCache(const OutboundMessage& message, const std::string& host);
  void Quit();
  int MessagesPerConnection() const;

  void Trace(std::string_view text);
  void Checkpoint(std::string_view name);
  void LogCommand(std::string_view text);
  void LogReply(std::string_view text);

  CSvrContext& root_;
  CConfig& config_;
  CDebugTrack& trace_;
  std::unique_ptr<CTranscript> session_log_;
  platform::TlsClient tls_;

  std::string helo_name_;
  std::string host_list_;
  std::string current_host_;       // the host entry being tried
  std::string current_host_name_;  // its host name, for SNI
  std::string domain_;
  bool external_server_ = false;
  std::string relay_user_;
  std::string relay_password_;
  bool specified_host_ = false;
  bool retry_ = false;
  bool from_cache_ = false;
  int sent_on_connection_ = 0;
  bool temporary_ = true;
  bool seen_4xx_ = false;
  bool recipient_refused_ = false;
  bool host_not_found_ = false;
  bool name_unresolved_ = false;
  bool a_record_fallback_ = false;
  bool try_tls_ = false;
  bool require_tls_ = false;
  bool tls_attempted_ = false;
  int dns_status_ = 0;
  std::string auth_header_user_;
  // One message's recipients at one domain share a route, and its sender's TLS rule is
  // the same for all of them: the domain records and the MX records are read once per
  // object, not once per recipient.
  struct RouteMemo {
    std::string domain;
    std::string host_list;
    std::string relay_user;
    std::string relay_password;
    bool external_server = false;
    bool a_record_fallback = false;
  };
  std::optional<RouteMemo> route_memo_;
  std::optional<std::pair<std::string, bool>> tls_only_sender_;  // sender domain, TLS only
  std::pair<ino_t, dev_t> header_file_{};  // the queue file whose header queue_header_ holds
  std::string queue_header_;
  std::string error_text_;
  std::string last_reply_;
};

}  // namespace fm
