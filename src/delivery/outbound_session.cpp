// The dialogue of the outbound client with one host: connect, greeting, EHLO or HELO,
// STARTTLS, AUTH LOGIN, the envelope, and the message itself.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/config.h"
#include "core/debug_track.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "core/transcript.h"
#include "delivery/dkim_signer.h"
#include "delivery/outbound_header.h"
#include "delivery/queue_writer.h"
#include "delivery/smtp_send.h"
#include "mime/header_fields.h"
#include "mime/mime_codecs.h"
#include "net/dot_stuffing.h"
#include "platform/file_util.h"
#include "platform/host_name.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/mail_store.h"
#include "store/store.h"
#include "store/user.h"

namespace fm {

namespace {

// The configured smtpsend/timeout is raised to this when it is lower; Timeout() is later read as
// seconds for the TLS handshake.
constexpr int kMinimumTimeout = 240;
// The HELO or EHLO text is cut to this many bytes before CR LF is added, so that command line
// never exceeds 257 bytes.
constexpr std::size_t kMaxCommand = 255;
// A reply line longer than this is no SMTP (RFC 5321 allows 512), and a reply of more
// lines than this never ends; both are read as a failed receive.
constexpr std::size_t kMaxReplyLine = 2048;
constexpr int kMaxReplyLines = 200;

// Fills a printf format with `code` as an unsigned value and `port`, so "connect failed 0x%08x,
// port: %d" with 111 and 25 gives "connect failed 0x0000006f, port: 25". Formats without %d ignore
// the port, and the text is cut at 127 characters.
std::string Formatted(const char* format, int code, int port = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(code), port);
  return text;
}

// "250-SIZE" continues a reply and "250 OK" ends it. A line of three characters or fewer counts as
// a last line.
bool IsContinuation(std::string_view line) { return line.size() > 3 && line[3] == '-'; }

}  // namespace

// Appends each line, line end included, to `reply`, so callers see the whole multi-line reply in
// one string. Only a complete reply is logged. A failed receive or an overlong line returns false
// at once.
bool CSmtpSend::ReadReply(std::string& reply) {
  reply.clear();
  std::string line;
  for (int count = 0; count < kMaxReplyLines; ++count) {
    if (!RecvUntil(line, "\n", kMaxReplyLine)) return false;
    reply += line;
    if (!IsContinuation(line)) {
      LogReply(reply);
      return true;
    }
  }
  // SetLastError gives the caller's SocketFailure an error code to put into its message.
  SetLastError(EMSGSIZE);
  return false;
}

void CSmtpSend::SocketFailure(const char* format) { error_text_ = Formatted(format, LastError()); }

// The reply's first digit decides how final the failure is. 5xx makes it permanent and 4xx is
// remembered in seen_4xx_. Any other code changes neither flag, and nothing here sets temporary_
// back to true.
void CSmtpSend::Negative(std::string_view prefix, const std::string& reply) {
  error_text_ = std::string(prefix) + reply;
  if (reply.starts_with('5')) temporary_ = false;
  if (reply.starts_with('4')) seen_4xx_ = true;
}

// Returns true for any complete reply, negative ones included: callers judge the code. `shown`,
// when given, replaces the command in the session log only. The trace still gets the real command.
bool CSmtpSend::Command(std::string_view command, std::string& reply, const char* send_error,
                        const char* recv_error, std::string_view shown) {
  Trace(command);
  LogCommand(shown.empty() ? command : shown);
  if (!Send(command)) {
    SocketFailure(send_error);
    return false;
  }
  if (!ReadReply(reply)) {
    SocketFailure(recv_error);
    return false;
  }
  Trace(reply);
  return true;
}

bool CSmtpSend::OpenConnection(const OutboundHost& host) {
  Trace("Initialize connection ...");
  // TLS state from an earlier connection is shut down first, so the new socket starts plain.
  tls_.Shutdown();
  host_not_found_ = false;
  sent_on_connection_ = 0;
  if (CSimpleSocket::Connect(host.host, host.port)) return true;
  // A failed name lookup is flagged apart from other connect failures, for callers that treat an
  // unknown host differently.
  host_not_found_ = name_unresolved_;
  error_text_ = Formatted(BindFailed() ? "connect(bind) failed 0x%08x, port: %d" : "connect failed 0x%08x, port: %d",
                          LastError(), host.port);
  return false;
}

bool CSmtpSend::ReadGreeting() {
  if (session_log_) session_log_->Append("Connected\r\n");
  std::string reply;
  if (!ReadReply(reply)) {
    SocketFailure("WELCOME socket error 0x%08x");
    return false;
  }
  // Every line of a greeting carries 220; any other code, on any line, turns it away.
  bool welcome = true;
  // Checks each line's first three bytes. "220-a\r\n220 b\r\n" is a welcome, while "220-a\r\n554
  // b\r\n" is not, and Negative then makes the failure permanent.
  for (std::size_t at = 0; at < reply.size();) {
    if (reply.compare(at, 3, "220") != 0) welcome = false;
    const std::size_t eol = reply.find('\n', at);
    at = eol == std::string::npos ? reply.size() : eol + 1;
  }
  if (welcome) return true;
  Negative("smtp;WELCOME ", reply);
  Trace("Negative response, return");
  return false;
}

// The first non-blank name wins, in this order: the session's own name, smtpsend/domain,
// domains/default, the first non-alias domain in the store, then the computer name.
std::string CSmtpSend::ChooseHeloName() const {
  std::string name = Trim(helo_name_, kBlanks);
  if (name.empty()) name = Trim(config_.GetString("smtpsend/domain"), kBlanks);
  if (name.empty()) name = Trim(config_.GetString("domains/default"), kBlanks);
  if (name.empty()) {
    CDomainCollection domains(root_.MailStore()->Store());
    const int count = domains.get_Count();
    for (int index = 0; index < count && name.empty(); ++index) {
      const CDomain* domain = domains.get_Item(index);
      if (domain != nullptr && domain->get_IsAlias() == 0) name = Trim(domain->get_Name(), kBlanks);
    }
  }
  if (name.empty()) name = platform::ComputerName();
  return name;
}

bool CSmtpSend::Greet(const std::string& helo) {
  const bool credentials = external_server_ && !relay_user_.empty() && !relay_password_.empty();
  // EHLO is needed to learn about AUTH and STARTTLS, so logging in or trying TLS forces it even
  // when the ehlo setting is off.
  const bool ehlo = credentials || config_.GetInt("smtpsend/delivery/ehlo") >= 1 || try_tls_;
  Checkpoint("_SendHelo");
  auto command = [&helo](std::string_view verb) {
    std::string text(verb);
    text += helo;
    if (text.size() > kMaxCommand) text.resize(kMaxCommand);
    return text + "\r\n";
  };
  std::string reply;
  if (!Command(command(ehlo ? "EHLO " : "HELO "), reply, "HELO/EHLO send socket error 0x%08x",
               "HELO/EHLO recv socket error 0x%08x"))
    return false;
  if (!reply.starts_with('2')) {
    Negative("", reply);
    // A failed HELO, or a failed EHLO when a login is needed, has no fallback and is final.
    if (credentials || !ehlo) {
      temporary_ = false;
      return false;
    }
    // A server that does not know EHLO still speaks HELO.
    if (!Command(command("HELO "), reply, "HELO send socket error 0x%08x", "HELO/EHLO recv socket error 0x%08x"))
      return false;
    if (!reply.starts_with('2')) {
      Negative("", reply);
      temporary_ = false;
      return false;
    }
    // Negative may have marked the rejected EHLO permanent. The HELO that succeeded makes the
    // outcome temporary again.
    temporary_ = true;
    return true;
  }
  // After STARTTLS this function runs again through StartTls. With TLS active, it ends here
  // instead of negotiating again.
  if (tls_.Active()) return true;
  // "starttls" is searched for anywhere in the lowercased reply, not only as a keyword line.
  const bool offered = ToLowerAscii(reply).find("starttls") != std::string::npos;
  if (offered && try_tls_) {
    tls_attempted_ = true;
    return StartTls(helo);
  }
  // Fails only when TLS is required and the server did not offer it.
  if (offered || !require_tls_) return true;
  error_text_ = "500 TLS is not supported by remote host \r\n" + reply;
  temporary_ = false;
  return false;
}

bool CSmtpSend::StartTls(const std::string& helo) {
  if (tls_.Active()) return true;
  Checkpoint("_TLS");
  std::string reply;
  if (!Command("STARTTLS\r\n", reply, "STARTTLS send socket error 0x%08x", "STARTTLS recv socket error 0x%08x"))
    return false;
  if (!reply.starts_with('2')) {
    Negative("", reply);
    // When TLS is not required, a refused STARTTLS leaves the session in plain text on the same
    // connection.
    if (!require_tls_) return true;
    temporary_ = false;
    return false;
  }
  Trace("start to establish TLS ...");
  Checkpoint("_ClientHandshake");
  // Bytes already read from the plain stream are dropped, so the handshake sees only what arrives
  // after the STARTTLS reply.
  DiscardReadAhead();
  std::string why;
  // On handshake failure temporary_ is left as it was. RunSession then sees tls_attempted_ and may
  // reconnect without TLS.
  if (!tls_.Handshake(Handle(), current_host_name_, std::chrono::seconds(Timeout()), [this] { return CanRecv(); },
                      why)) {
    error_text_ = "(internal SSPI error)";
    Trace(why);
    return false;
  }
  Checkpoint("m_fSSLTCPEnabled");
  Trace("TLS is enabled, resend EHLO ...");
  // RFC 3207 has the client forget what it learned before TLS, so EHLO is sent again over the
  // encrypted channel.
  return Greet(helo);
}

bool CSmtpSend::Authenticate(const OutboundHost& host, const OutboundMessage& message) {
  Trace("Query user authentication setting ...");
  if (host.user.empty() || host.password.empty()) return AuthLogin(message);
  Trace("Pepare to do user authentication ...");
  // The host's own credentials serve this login only.
  const std::string user = std::exchange(relay_user_, host.user);
  const std::string password = std::exchange(relay_password_, host.password);
  const bool external = std::exchange(external_server_, true);
  const bool done = AuthLogin(message);
  relay_user_ = user;
  relay_password_ = password;
  external_server_ = external;
  return done;
}

bool CSmtpSend::AuthLogin(const OutboundMessage& message) {
  // Without an external server and both parts of a login there is nothing to do, and the session
  // goes on unauthenticated.
  if (!external_server_ || relay_user_.empty() || relay_password_.empty()) return true;
  std::string user = relay_user_;
  std::string password = relay_password_;
  // "*" for both parts logs in as the sender. That is the authenticated user when there is one,
  // else the envelope sender. A sender without a store account gets an empty password.
  if (user == "*" && password == "*") {
    // Log in as the sender, with the sender's own account password.
    user = message.auth_user.empty() ? message.sender : message.auth_user;
    auto account = CUser::Open(root_.MailStore()->Store(), user);
    password = account ? account->get_Password() : std::string();
  }
  std::string reply;
  if (!Command("AUTH LOGIN\r\n", reply, "AUTH LOGIN send error 0x%08x", "AUTH LOGIN error 0x%08x")) return false;
  // Each AUTH LOGIN step must get exactly 334, 334 and then 235. Any other reply, 4xx included, is
  // treated as permanent.
  if (!reply.starts_with("334")) {
    error_text_ = "smtp;AUTH LOGIN " + reply;
    temporary_ = false;
    return false;
  }
  // User and password go as base64, wrapped at 76 characters.
  if (!Command(EncodeBase64(user, 76) + "\r\n", reply, "AUTH LOGIN USER send error 0x%08x",
               "AUTH LOGIN USER error 0x%08x"))
    return false;
  if (!reply.starts_with("334")) {
    error_text_ = "smtp;AUTH LOGIN USER " + reply;
    temporary_ = false;
    return false;
  }
  if (!Command(EncodeBase64(password, 76) + "\r\n", reply, "AUTH LOGIN PASS send error 0x%08x",
               "AUTH LOGIN PASS error 0x%08x", " ******\r\n"))
    return false;
  if (!reply.starts_with("235")) {
    error_text_ = "smtp;AUTH LOGIN PASS " + reply;
    temporary_ = false;
    return false;
  }
  return true;
}

bool CSmtpSend::SendEnvelope(const std::string& sender, const std::string& recipient) {
  std::string reply;
  Checkpoint("SendFrom");
  if (!Command("MAIL FROM:<" + sender + ">\r\n", reply, "MAIL send socket error 0x%08x",
               "MAIL recv socket error 0x%08x"))
    return false;
  if (!reply.starts_with("250")) {
    Negative("smtp;MAIL error ", reply);
    return false;
  }
  Checkpoint("_SendRcpt");
  if (!Command("RCPT TO:<" + recipient + ">\r\n", reply, "RCPT send socket error 0x%08x",
               "RCPT recv socket error 0x%08x"))
    return false;
  // RCPT accepts 250 and 251. A 5xx here marks this recipient as refused, apart from failures of
  // the whole session.
  if (!reply.starts_with("25")) {
    Negative("smtp;RCPT error ", reply);
    if (reply.starts_with('5')) recipient_refused_ = true;
    return false;
  }
  Checkpoint("DATA");
  if (!Command("DATA\r\n", reply, "DATA send error 0x%08x", "DATA recv error 0x%08x")) return false;
  // Some servers answer DATA with 250 instead of 354, and both are accepted.
  if (!reply.starts_with("354") && !reply.starts_with("250")) {
    Negative("smtp;DATA error ", reply);
    return false;
  }
  return true;
}

bool CSmtpSend::TransferData(const std::string& header, const OutboundMessage& message, long long body_offset) {
  Trace("Remove internal X-Headers ...");
  Checkpoint("RemoveHeader");
  // The settings are read from the configuration for every message, so a change takes effect with
  // the next delivery.
  OutboundHeaderSettings settings;
  settings.addrcpt = config_.GetInt("smtpsend/delivery/addrcpt");
  settings.tracesender = config_.GetInt("smtpsend/delivery/tracesender");
  settings.traceauthuser = config_.GetInt("smtpsend/delivery/traceauthuser");
  settings.procheader = config_.GetInt("smtpsend/delivery/procheader");
  settings.replace_sender = ParseSenderReplacement(config_.GetString("smtpsend/delivery/replacesender"));
  std::string rewritten = RewriteOutboundHeader(header, message.recipient, settings);
  Checkpoint("procHeader");

  Trace("Prepare DKIM signature ...");
  Checkpoint("_SignDomainKeys");
  // The signature covers the rewritten header and the body read from the file at `body_offset`. It
  // is inserted on top, so it signs exactly what the server sends.
  const std::string signature =
      SignDkim(root_.ProgramFolder(), rewritten, message.file, body_offset, &root_.EventLog());
  if (!signature.empty()) {
    rewritten.insert(0, signature);
    Trace("DKIM is signed.");
  }

  Trace("Start to transfer data to remote server ...");
  Checkpoint("SendData");
  // The stuffer carries line state across pieces. A "." at the start of a line is escaped even
  // when it falls on a piece boundary.
  DotStuffer stuffer;
  std::string out;
  stuffer.Add(rewritten, out);
  std::string block;
  auto offset = static_cast<std::uint64_t>(body_offset);
  for (;;) {
    if (!platform::ReadAt(message.file, offset, kSocketPiece, block)) {
      error_text_ = Formatted("DATA stream send error 0x%08x", errno);
      return false;
    }
    // An empty read means end of file.
    if (block.empty()) break;
    offset += block.size();
    stuffer.Add(block, out);
    // Whole pieces go now; the rest waits so the end mark can ride with the last piece.
    if (out.size() >= kSocketPiece) {
      if (!Send(out)) {
        SocketFailure("DATA stream send error 0x%08x");
        return false;
      }
      out.clear();
    }
  }
  // Finish adds the end mark after the bytes held back. The final Send then also carries anything
  // still under kSocketPiece.
  stuffer.Finish(out);
  if (!Send(out)) {
    SocketFailure("DATA stream send error 0x%08x");
    return false;
  }
  LogCommand("[DATA STREAM]\r\n.\r\n");
  Checkpoint("SendDataEnd");

  Trace("Receving data confirmation ...");
  Checkpoint("ConfirmDataStart");
  std::string reply;
  if (!ReadReply(reply)) {
    SocketFailure("DATA stream recv error 0x%08x");
    return false;
  }
  Checkpoint("ConfirmDataEnd");
  if (!reply.starts_with("250")) {
    Negative("smtp;DATA stream error ", reply);
    return false;
  }
  // Only a 250 after the data counts as accepted. The host and reply are kept as the record of
  // that acceptance.
  last_reply_ = current_host_ + ": " + Trim(reply, kBlanks);
  return true;
}

bool CSmtpSend::RunSession(const OutboundHost& host, const OutboundMessage& message) {
  Trace("Query port and TLS configuration ...");
  error_text_.clear();
  seen_4xx_ = false;
  current_host_name_ = host.host;
  // A queue file does not change while it is delivered: its header is read once for all
  // of its recipients.
  struct stat file {};
  // A file is identified by its inode and device. A different queue file, or a failed fstat,
  // forces a fresh read. A failed read clears the key so the next call reads again.
  if (::fstat(message.file, &file) != 0 || file.st_ino != header_file_.first || file.st_dev != header_file_.second) {
    if (!ReadQueueHeader(message.file, queue_header_)) {
      error_text_ = "cannot read the queued message";
      header_file_ = {};
      return false;
    }
    header_file_ = {file.st_ino, file.st_dev};
  }
  const std::string& header = queue_header_;
  Trace("Query X-FMS-Conn-Options ...");
  const std::string options = Trim(HeaderValue(header, "X-FMS-Conn-Options"), kBlanks);
  // Any value other than TryTLS, TLS or PLAIN leaves try_tls_ and require_tls_ as earlier calls
  // left them.
  if (EqualsIgnoreCase(options, "TryTLS")) {
    try_tls_ = true;
  } else if (EqualsIgnoreCase(options, "TLS")) {
    try_tls_ = true;
    require_tls_ = true;
  } else if (EqualsIgnoreCase(options, "PLAIN")) {
    try_tls_ = false;
  }
  SetTimeout(std::max(kMinimumTimeout, config_.GetInt("smtpsend/timeout")));

  // A cached connection skips connect and greeting entirely. Otherwise there are at most two
  // passes: a failed TLS attempt clears try_tls_, so a second failure returns.
  while (!from_cache_) {
    if (!OpenConnection(host) || !ReadGreeting()) return false;
    Trace("Welcome is received, query HELO domain ...");
    const std::string helo = ChooseHeloName();
    temporary_ = true;
    tls_attempted_ = false;
    if (Greet(helo)) break;
    if (!tls_attempted_ || !try_tls_) {
      Trace("Failed to send HELO/EHLO, return!");
      return false;
    }
    try_tls_ = false;
    // With TLS required, a failed handshake is not retried in plain text.
    if (require_tls_) return false;
    // Many servers offer STARTTLS they cannot finish; the mail still goes, in plain text.
    Trace("Failed to establish TLS connection, try normal connection next time ...");
    error_text_ = "Failed to establish TLS connection, try normal connection next time; " + error_text_;
    // The TLS failure is logged as a delivery error even though delivery goes on. The socket is
    // then closed so the next pass reconnects from scratch.
    root_.EventLog().RemoteDeliveryError(SenderIdentity(message), message.recipient, "N\\A", error_text_);
    CloseSocket();
  }

  if (!Authenticate(host, message)) {
    Trace("Authentication is failed, return!");
    return false;
  }
  Trace("Query delivery/replacesender ...");
  std::string sender = message.sender;
  const SenderReplacement replacement = ParseSenderReplacement(config_.GetString("smtpsend/delivery/replacesender"));
  // The same replacement TransferData applies to From and Reply-To is applied to the envelope
  // sender here.
  if (replacement.Active()) sender = ReplaceSender(sender, replacement);
  if (!SendEnvelope(sender, message.recipient)) return false;
  // The body is taken to start right after the header bytes read from the file, so `header.size()`
  // is its offset.
  return TransferData(header, message, static_cast<long long>(header.size()));
}

}  // namespace fm
