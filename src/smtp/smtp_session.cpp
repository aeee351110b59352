/*
 * Runs one SMTP connection as a state machine driven by I/O callbacks. Received bytes go to the
 * line reader for commands and AUTH answers, or straight to ReceiveData in the data state. Every
 * reply passes through Reply, which logs it, adds it to the transcript and may count an error.
 * OnSendDone then closes the connection (quit_ set, or errors over the limit) or reads the next
 * line, so one command is handled per reply. Login checks and sender and recipient policy run on a
 * pool worker and hand their reply back to the I/O thread, and nothing further is read until that
 * reply is sent.
 */
#include "smtp/smtp_session.h"

#include <array>
#include <optional>

#include "core/config.h"
#include "core/event_log.h"
#include "core/ip_list.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "mime/mime_codecs.h"
#include "platform/file_snapshot.h"
#include "smtp/recipient_policy.h"
#include "smtp/relay_policy.h"
#include "smtp/sender_policy.h"
#include "smtp/smtp_checks.h"
#include "smtp/smtp_greeting.h"
#include "smtp/smtp_policy.h"

namespace fm {
namespace {

constexpr std::string_view kOk = "250 ok\r\n";
constexpr std::string_view kUnrecognized = "500 syntax error, command unrecognized\r\n";
constexpr std::string_view kAskUser = "334 VXNlcm5hbWU6\r\n";
constexpr std::string_view kAskPassword = "334 UGFzc3dvcmQ6\r\n";
constexpr std::string_view kHiddenLine = "******\r\n";

// Account flags read at login.
constexpr std::uint32_t kSenderMustBeLogin = 0x40;
constexpr std::uint32_t kNoOutsideMail = 0x8000;

enum class Verb { kHelo, kEhlo, kQuit, kAuth, kMail, kRcpt, kRset, kData, kStartTls, kNoop, kVrfy, kUnknown };

// Looked up in this order.
constexpr std::array<std::pair<std::string_view, Verb>, 11> kCommands = {{
    {"HELO", Verb::kHelo},
    {"EHLO", Verb::kEhlo},
    {"QUIT", Verb::kQuit},
    {"AUTH", Verb::kAuth},
    {"MAIL", Verb::kMail},
    {"RCPT", Verb::kRcpt},
    {"RSET", Verb::kRset},
    {"DATA", Verb::kData},
    {"STARTTLS", Verb::kStartTls},
    {"NOOP", Verb::kNoop},
    {"VRFY", Verb::kVrfy},
}};

// Matches the whole verb without regard to case: "mail" finds MAIL, but "MAILX" is unknown.
Verb FindVerb(std::string_view verb) {
  for (const auto& [name, value] : kCommands)
    if (EqualsIgnoreCase(name, verb)) return value;
  return Verb::kUnknown;
}

std::string DecodeLine(std::string_view line) {
  // The line break is not part of the base64 text, so it is cut off before decoding.
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  std::string decoded;
  DecodeBase64(line, decoded);  // malformed input yields whatever could be decoded
  return decoded;
}

}  // namespace

// The transcript is written to a file only when "log/smtpfilelog" is above zero.
CIoSmtpD::CIoSmtpD(SessionArgs args, ISmtpChecks& checks)
    : CIoSession(std::move(args)),
      config_(Context().Config()),
      checks_(checks),
      transcript_(Context().EventLog(), kTranscriptSmtp, PeerIp(), config_.GetInt("log/smtpfilelog") > 0),
      queue_(Context().ProgramFolder()) {}

// The error limit is read once per connection. The envelope is reset before the greeting so its
// first trace notes exist for the first MAIL, and an implicit-TLS listener gets a fixed greeting
// instead of the template.
bool CIoSmtpD::OnStart() {
  error_limit_ = config_.GetInt("smtpd/errorexit");
  client_.ip = PeerIp();
  client_.relay_allowed = RelayAllowedByAddress(config_, client_.ip);
  client_.private_client = IsPrivateClient(client_.ip);
  client_.tls_active = TlsActive();
  ResetEnvelope(client_, envelope_);
  transcript_.Begin();
  // On an implicit-TLS listener the frame has finished the handshake before this call.
  Reply(TlsActive() ? std::string("220 SSL SMTP Service\r\n") : GreetingReply(config_));
  return true;
}

bool CIoSmtpD::OnReceiveDone(std::string_view data) {
  // Counts every byte received, commands and message data alike, for the connection-finished
  // event.
  total_bytes_ += static_cast<long long>(data.size());
  if (state_ == State::kData) return ReceiveData(data);
  reader_.Append(data);
  return Continue();
}

// Called after each receive and after each sent reply. In the data state it first feeds any bytes
// pipelined behind DATA; with none, it waits for more. Otherwise it takes one complete line, or
// asks for more bytes when none is complete yet.
bool CIoSmtpD::Continue() {
  if (state_ == State::kData) {
    // Data the client sent right behind its DATA command.
    const std::string early = reader_.TakeBuffered();
    if (early.empty()) {
      PostReceive();
      return true;
    }
    return ReceiveData(early);
  }
  std::string line;
  switch (reader_.NextLine(line)) {
    case CommandLineReader::Result::kNeedMore:
      PostReceive();
      return true;
    case CommandLineReader::Result::kTooLong:
      return false;  // no reply: the client is not speaking SMTP
    case CommandLineReader::Result::kLine:
      HandleLine(line);
      return true;
  }
  return false;
}

bool CIoSmtpD::OnSendDone(std::size_t /*bytes*/) {
  // Only replies marked as errors count. With "smtpd/errorexit" at 3, the fourth counted error
  // closes the connection once its reply has been sent.
  if (quit_ || errors_ > error_limit_) return false;
  if (state_ == State::kTlsNegotiation) return true;  // the handshake comes next
  return Continue();
}

// The STARTTLS reply's OnSendDone did not ask for more bytes, so receiving starts again here in
// the command state.
bool CIoSmtpD::OnTlsStarted() {
  state_ = State::kCommand;
  client_.tls_active = true;
  // Anything the client sent behind STARTTLS was sent before TLS protected it.
  reader_.Clear();
  PostReceive();
  return true;
}

void CIoSmtpD::OnEnd() {
  transcript_.Flush();
  Context().Events().ConnectionFinished(client_.ip, client_.auth_user, total_bytes_, "smtp");
}

// Every reply is logged and transcribed before it is sent. What happens next is decided in
// OnSendDone once the send completes.
void CIoSmtpD::Reply(std::string text, bool counts_error) {
  if (counts_error) ++errors_;
  Context().EventLog().SmtpCommand(Sequence(), client_.ip, text, false);
  transcript_.Server(text);
  PostSend(std::move(text));
}

void CIoSmtpD::Unrecognized() { Reply(std::string(kUnrecognized), true); }

void CIoSmtpD::HandleLine(const std::string& line) {
  // While the password or the CRAM-MD5 response is awaited, the line is logged and transcribed as
  // asterisks. The LOGIN user name line is not hidden.
  const bool secret = state_ == State::kAuthResponse;
  const std::string_view logged = secret ? kHiddenLine : std::string_view(line);
  Context().EventLog().SmtpCommand(Sequence(), client_.ip, logged, true);
  transcript_.Client(logged);

  // In the two AUTH states a line is an answer, never a command, so it does not reach Dispatch.
  switch (state_) {
    case State::kAuthUser:
      auth_name_ = DecodeLine(line);
      state_ = State::kAuthResponse;
      Reply(std::string(kAskPassword));
      return;
    case State::kAuthResponse:
      FinishAuth(DecodeLine(line));
      return;
    default:
      break;
  }
  const CommandLine command = SplitCommandLine(line);
  Dispatch(command.verb, command.argument);
}

void CIoSmtpD::Dispatch(std::string_view verb_text, std::string_view argument) {
  const Verb verb = FindVerb(verb_text);
  // MAIL a second time without RSET, RCPT before MAIL and DATA without a recipient are all
  // answered as unrecognized, each counting an error.
  switch (verb) {
    case Verb::kHelo:
    case Verb::kEhlo:
      Helo(argument, verb == Verb::kEhlo);
      return;
    case Verb::kQuit:
      // quit_ makes OnSendDone close the connection once the 221 has been sent.
      quit_ = true;
      Reply("221 good-bye\r\n");
      return;
    case Verb::kAuth:
      Auth(argument);
      return;
    case Verb::kMail:
      if (envelope_.mail_given) return Unrecognized();
      Mail(argument);
      return;
    case Verb::kRcpt:
      if (!envelope_.mail_given) return Unrecognized();
      Rcpt(argument);
      return;
    case Verb::kRset:
      // RSET clears only the transaction. The client facts, including a login, stay.
      ResetEnvelope(client_, envelope_);
      Reply(std::string(kOk));
      return;
    case Verb::kData:
      if (envelope_.recipients.empty()) return Unrecognized();
      Data();
      return;
    case Verb::kStartTls:
      StartTlsCommand();
      return;
    case Verb::kNoop:
      Reply(std::string(kOk));
      return;
    case Verb::kVrfy:
      Reply("502 command not implemented\r\n", true);
      return;
    case Verb::kUnknown:
      Unrecognized();
      return;
  }
}

// HELO and EHLO do not reset the envelope. ehlo_ is only ever set, so a later HELO does not clear
// it. An empty name skips the refused-HELO list, and a match ends the connection without counting
// an error.
void CIoSmtpD::Helo(std::string_view argument, bool extended) {
  helo_ = std::string(argument);
  if (extended) ehlo_ = true;
  if (!helo_.empty() && MatchIPList(helo_, config_.GetString("_rbls_refusedhelodomain"), false) > 0) {
    quit_ = true;
    Reply(extended ? "500 EHLO domain refused\r\n" : "500 HELO domain refused\r\n");
    return;
  }
  if (!extended) {
    Reply(std::string(kOk));
    return;
  }
  // STARTTLS is offered only while it is enabled and not yet active.
  Reply(EhloReply(SmtpDomain(config_), config_.GetInt("smtpd/sslenabled") >= 1 && !TlsActive()));
}

void CIoSmtpD::StartTlsCommand() {
  if (config_.GetInt("smtpd/sslenabled") == 0) return Reply("500 server disabled STARTTLS\r\n", true);
  if (TlsActive()) return Reply("500 TLS has enabled\r\n", true);
  if (!StartTls()) return Reply("500 initialize SSL failed\r\n", true);
  // The reply still goes out in plaintext; the handshake follows it.
  state_ = State::kTlsNegotiation;
  // Bytes pipelined behind STARTTLS are dropped here, and again once the handshake ends.
  reader_.Clear();
  Reply("220 2.0.0 Ready to start TLS\r\n");
}

// ---- AUTH --------------------------------------------------------------------------------

void CIoSmtpD::Auth(std::string_view argument) {
  // When "smtpd/sslauth" or "smtpd/sslrequired" demand TLS, AUTH before STARTTLS is refused
  // without counting an error.
  if ((config_.GetInt("smtpd/sslauth") > 0 || config_.GetInt("smtpd/sslrequired") >= 1) && !TlsActive())
    return Reply("530 Must issue a STARTTLS command first\r\n");
  auth_name_.clear();
  const std::size_t blank = argument.find_first_of(" \t");
  const std::string_view mechanism = argument.substr(0, blank);
  const std::string_view initial =
      blank == std::string_view::npos ? std::string_view() : TrimView(argument.substr(blank + 1), " \t");
  // The mechanism is matched by prefix without regard to case, so "login" and "LOGINX" both choose
  // LOGIN. An initial response skips the user prompt.
  if (StartsWithIgnoreCase(mechanism, "LOGIN")) {
    mechanism_ = AuthMechanism::kLogin;
    if (!initial.empty()) {
      auth_name_ = DecodeLine(initial);
      state_ = State::kAuthResponse;
      return Reply(std::string(kAskPassword));
    }
    state_ = State::kAuthUser;
    return Reply(std::string(kAskUser));
  }
  if (StartsWithIgnoreCase(mechanism, "CRAM-MD5")) {
    mechanism_ = AuthMechanism::kCramMd5;
    // The challenge is kept in challenge_, since the check needs the exact text that was sent.
    challenge_ = CramMd5Challenge();
    state_ = State::kAuthResponse;
    return Reply("334 " + EncodeBase64(challenge_, 0) + "\r\n");
  }
  // An unsupported mechanism does not count an error and leaves the state unchanged.
  Reply("504 auth mechanism not supported\r\n");
}

void CIoSmtpD::FinishAuth(std::string response) {
  // The state returns to commands before the check, so the next line is read as a command whatever
  // the outcome. Without the security manager or the mail store, the attempt fails at once with an
  // error counted.
  state_ = State::kCommand;
  CSecurityManager* security = Context().Security();
  CMailStore* mail_store = Context().MailStore();
  if (security == nullptr || mail_store == nullptr) return Reply("500 failed authentication\r\n", true);

  AuthAttempt attempt;
  attempt.mechanism = mechanism_;
  attempt.user = auth_name_;
  attempt.response = std::move(response);
  attempt.challenge = challenge_;
  attempt.client_ip = client_.ip;
  attempt.session_authenticated = client_.authenticated;
  // The check reads the account and may write its logon time and the lockout record.
  RunOffIoThread([this, security, mail_store, attempt = std::move(attempt)] {
    AuthResult result = CheckSmtpLogin(
        attempt, LoginServices{config_, mail_store->Store(), *security, Context().EventLog(), Context().Events()});
    RunOnIoThread([this, result = std::move(result)]() mutable { AcceptLogin(std::move(result)); });
  });
}

// A failed login counts an error. On success the login is added to the current envelope's notes by
// hand, because ResetEnvelope adds it only when a transaction starts. sender_must_be_auth_user is
// overwritten at each login, while may_send_outside can only be cleared, so once a login's account
// has the flag it stays false for the session.
void CIoSmtpD::AcceptLogin(AuthResult result) {
  if (!result.ok) return Reply(std::move(result.reply), true);
  client_.authenticated = true;
  client_.auth_user = result.user;
  client_.sender_must_be_auth_user = (result.flags & kSenderMustBeLogin) != 0;
  if (result.flags & kNoOutsideMail) client_.may_send_outside = false;
  envelope_.notes += "authuser=" + result.user + ";\r\n\t";
  Reply(std::move(result.reply));
}

// ---- envelope --------------------------------------------------------------------------

void CIoSmtpD::Mail(std::string_view argument) {
  // The sender check may open the sender's account.
  PolicyCheckOffIoThread([this, text = std::string(argument)](PolicyEnv& env) {
    return CheckMail(text, client_, envelope_, env);
  });
}

void CIoSmtpD::Rcpt(std::string_view argument) {
  // PrecheckRcpt answers on the I/O thread when it can. Only when it returns nothing does the
  // worker check run.
  if (std::optional<PolicyReply> early = PrecheckRcpt(argument, client_, envelope_, config_)) {
    if (early->quit) quit_ = true;
    return Reply(std::move(early->text), early->counts_error);
  }
  // The recipient check opens accounts and may ask DNS.
  PolicyCheckOffIoThread([this, text = std::string(argument)](PolicyEnv& env) {
    return CheckRcpt(text, client_, envelope_, env);
  });
}

void CIoSmtpD::PolicyCheckOffIoThread(std::function<PolicyReply(PolicyEnv&)> check) {
  CMailStore* mail_store = Context().MailStore();
  // A missing mail store is answered with 421, with no error counted and the connection kept open.
  if (mail_store == nullptr) return Reply("421 mail store not available\r\n");
  RunOffIoThread([this, mail_store, check = std::move(check)] {
    PolicyReply reply;
    {
      // The checks open one domain and account many times, and the next steps again. The
      // view ends before the reply goes: the transaction may end with it.
      const platform::LookupScope lookups(envelope_.lookups);
      PolicyEnv env{config_, *mail_store, checks_};
      reply = check(env);
    }
    // The reply's quit and error flags are applied on the I/O thread, just as for a reply made
    // there.
    RunOnIoThread([this, reply = std::move(reply)]() mutable {
      if (reply.quit) quit_ = true;
      Reply(std::move(reply.text), reply.counts_error);
    });
  });
}

}  // namespace fm
