#pragma once
// One SMTP connection of the receiving service, on a plain listener (where STARTTLS is
// offered) or an implicit-TLS one. The session reads one command line at a time and
// answers it; reading and answering strictly alternate, so the next line is read only once
// the reply has been written, and lines a client pipelined behind it wait in the line
// reader. Every step that touches the disk or the network (login, the sender and recipient
// checks, the end-of-data checks and the commit of a received message) runs on a pool
// worker and finishes by answering on the I/O thread.
//
// Errors: every refused command that counts as an error raises the error count; the
// connection closes once the reply that takes it past "smtpd/errorexit" is written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/transcript.h"
#include "net/io_session.h"
#include "smtp/queue_file.h"
#include "smtp/smtp_auth.h"
#include "smtp/smtp_envelope.h"
#include "net/line_reader.h"
#include "smtp/smtp_policy.h"

namespace fm {

class CConfig;
class ISmtpChecks;

// An SMTP command line holds fewer bytes than this, its CR LF not counted.
inline constexpr std::size_t kMaxSmtpCommandLine = 1025;

class CIoSmtpD : public CIoSession {
 public:
  CIoSmtpD(SessionArgs args, ISmtpChecks& checks);

  bool OnStart() override;
  bool OnReceiveDone(std::string_view data) override;
  bool OnSendDone(std::size_t bytes) override;
  bool OnTlsStarted() override;
  void OnEnd() override;

 private:
  enum class State { kCommand, kAuthUser, kAuthResponse, kData, kTlsNegotiation };

  // Takes the next buffered line, or asks for more bytes.
  bool Continue();
  void HandleLine(const std::string& line);
  void Dispatch(std::string_view verb, std::string_view argument);
  void Reply(std::string text, bool counts_error = false);
  // A refused command: one error more and the standard answer.
  void Unrecognized();

  void Helo(std::string_view argument, bool extended);
  void Auth(std::string_view argument);
  void FinishAuth(std::string response);
  void AcceptLogin(AuthResult result);
  void Mail(std::string_view argument);
  void Rcpt(std::string_view argument);
  void StartTlsCommand();
  // Runs a sender or recipient check off the I/O thread and sends its reply.
  void PolicyCheckOffIoThread(std::function<PolicyReply(PolicyEnv&)> check);

  // Reception (smtp_reception.cpp).
  void Data();
  // False when the connection must be cut off.
  bool ReceiveData(std::string_view chunk);
  void EndOfData();
  // Pool worker: the checks of a complete message; the refusal to send, if any.
  std::optional<std::string> CheckReceivedData();
  // Pool worker: the refusal of a global refuse rule, which ends the session.
  std::optional<std::string> FilterRefusal();
  std::optional<std::string> ContentRefusal();
  // Runs on a pool worker: repairs line ends, commits the message and answers.
  void Inject();

  CConfig& config_;
  ISmtpChecks& checks_;
  CommandLineReader reader_{kMaxSmtpCommandLine};
  CTranscript transcript_;
  State state_ = State::kCommand;
  int errors_ = 0;
  int error_limit_ = 3;
  bool quit_ = false;

  std::string helo_;
  bool ehlo_ = false;
  SmtpClient client_;
  SmtpEnvelope envelope_;

  AuthMechanism mechanism_ = AuthMechanism::kLogin;
  std::string auth_name_;  // LOGIN: the decoded user name
  std::string challenge_;  // CRAM-MD5: the challenge sent
  long long total_bytes_ = 0;

  CQueueFile queue_;
  std::uint64_t data_bytes_ = 0;  // client data of the current message
  std::uint64_t size_limit_ = 0;  // 0: no limit
};

}  // namespace fm
