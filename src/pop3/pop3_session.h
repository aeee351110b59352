#pragma once
// One POP3 connection (RFC 1939), on the plain listener (where STLS is offered) or the
// implicit-TLS one: the login, then the commands over a snapshot of one mailbox folder
// taken at login, and at QUIT the removal of the messages marked deleted. A connection
// that ends without QUIT removes nothing.
//
// Reading and answering strictly alternate, as in SMTP. Every step that touches the disk
// (the login, opening the folder, reading a message, the commit) runs on a pool worker and
// answers on the I/O thread; a message is sent in blocks, the next one read while the last
// is being written, so a client that stops reading holds two blocks of memory.
//
// Errors: invalid commands, bad message numbers and failed logins raise the error count;
// once it passes "pop3d/errorexit" the connection closes without a reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/transcript.h"
#include "net/io_session.h"
#include "net/line_reader.h"
#include "pop3/pop3_login.h"
#include "pop3/pop3_maildrop.h"
#include "pop3/pop3_transfer.h"
#include "store/mail_collection_cache.h"

namespace fm {

class CConfig;
class CUser;

// Longest command line taken, its CR LF not counted; a longer one ends the session.
inline constexpr std::size_t kMaxPop3CommandLine = 65536;

class CIoPop3D : public CIoSession {
 public:
  explicit CIoPop3D(SessionArgs args);
  ~CIoPop3D() override;

  bool OnStart() override;
  bool OnReceiveDone(std::string_view data) override;
  bool OnSendDone(std::size_t bytes) override;
  bool OnTlsStarted() override;
  void OnEnd() override;

 private:
  enum class State { kAuthorization, kPlainResponse, kTransaction, kTlsNegotiation };

  bool Continue();
  void HandleLine(const std::string& line);
  void Reply(std::string text);
  // A refused command: one error more and `text`, or the end of the session once the
  // errors pass the limit.
  void Refuse(std::string text);

  void Authorization(std::string_view verb, std::string_view argument);
  void Transaction(std::string_view verb, std::string_view argument);
  void Capa();
  void Stls();
  void Auth(std::string_view argument);
  void PlainResponse(std::string_view line);
  void Login(Pop3LoginKind kind, std::string user, std::string secret);
  void FinishLogin(Pop3Login login);
  void List(std::string_view argument, bool unique_ids);
  void Dele(std::string_view argument);
  void Send(std::string_view argument, bool top);
  // Reads the next block of the message being sent on a worker, while the last one is
  // being written.
  void ReadNextPiece();
  void SendNextPiece();
  void Quit();

  CConfig& config_;
  CTranscript transcript_;
  CommandLineReader reader_{kMaxPop3CommandLine};
  State state_ = State::kAuthorization;
  int errors_ = 0;
  int error_limit_ = 5;
  bool quit_ = false;
  bool began_plain_ = false;  // the connection started without TLS (STLS may follow)
  std::string timestamp_;     // the greeting's APOP timestamp
  std::string user_name_;     // from USER
  std::string login_name_;    // after a successful login
  std::unique_ptr<CUser> user_;
  MailCollectionRef folder_;
  Pop3Maildrop maildrop_;
  std::shared_ptr<Pop3Transfer> transfer_;  // while a message is being sent
  std::optional<std::string> next_piece_;   // read ahead, not sent yet
  bool waiting_for_piece_ = false;          // the last block is written, the next is still being read
  long long total_bytes_ = 0;
};

}  // namespace fm
