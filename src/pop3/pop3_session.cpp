/*
 * Runs one POP3 connection: the greeting with its APOP timestamp, the authorization commands, then
 * a login on a worker that also snapshots the folder into maildrop_, then the transaction commands
 * over that snapshot. Each received line is handled only after the previous reply has been
 * written, because OnSendDone calls Continue again; so state_, quit_ and the transfer fields
 * decide what a finished send leads to. RETR and TOP stream the message through a Pop3Transfer,
 * with one block read ahead on a worker. QUIT commits the deletion marks on a worker before the
 * good-bye, and the completion of that reply ends the session.
 */
#include "pop3/pop3_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "core/welcome_text.h"
#include "mime/mime_codecs.h"
#include "platform/host_name.h"
#include "security/security_manager.h"
#include "store/folder_names.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_index.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kDefaultWelcome = "{$domain} Ferrymail POP3 Service, Version: {$version} ready at {$time}";
constexpr std::string_view kOk = "+OK \r\n";
constexpr std::string_view kNoSuchMessage = "-ERR no such message\r\n";
constexpr std::string_view kInvalidCommand = "-ERR invalid command\r\n";
constexpr std::string_view kBadSequence = "-ERR bad command sequence\r\n";
constexpr std::string_view kRefusedLogin = "-ERR invalid username/password\r\n";
// Account flag bit that makes Dele refuse every deletion for the user.
constexpr std::uint32_t kNoDeleting = 0x800;

// The RFC 1939 timestamp APOP clients hash with their password: unique per greeting.
std::string ApopTimestamp() {
  // Shared by all sessions of the process, so two greetings from the same process in the same
  // second still differ by this counter.
  static std::atomic<unsigned> counter{0};
  std::string stamp = "<";
  stamp.append(std::to_string(getpid())).append(".").append(std::to_string(counter.fetch_add(1)));
  stamp.append(".").append(std::to_string(std::time(nullptr))).append("@").append(platform::ComputerName());
  stamp.append(">");
  return stamp;
}

// What the journal and the transcript may show of a client line: never a secret.
std::string_view Logged(std::string_view line, bool secret) {
  // While an AUTH PLAIN response is awaited, the whole line is the base64 credentials and none of
  // it is shown; otherwise only PASS and APOP arguments are masked, matched regardless of case.
  if (secret) return "******\r\n";
  if (StartsWithIgnoreCase(line, "PASS ")) return "PASS ******\r\n";
  if (StartsWithIgnoreCase(line, "APOP ")) return "APOP *************\r\n";
  // Other lines are shown as received; the view refers to the caller's line, which must outlive
  // it.
  return line;
}

std::string MessagePath(const CMailCollection& folder, const Pop3Message& message) {
  std::string path = folder.Path();
  path.append("/").append(message.name).append(".eml");
  return path;
}

}  // namespace

// The transcript is written only when "log/pop3filelog" is above 0.
CIoPop3D::CIoPop3D(SessionArgs args)
    : CIoSession(std::move(args)),
      config_(Context().Config()),
      transcript_(Context().EventLog(), kTranscriptPop3, PeerIp(), config_.GetInt("log/pop3filelog") > 0) {}

CIoPop3D::~CIoPop3D() = default;

bool CIoPop3D::OnStart() {
  // Replies and message blocks are written whole; holding back a short last segment for
  // the client's acknowledgement (Nagle) would only delay the next command.
  const int on = 1;
  setsockopt(Socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Read once per connection; Refuse compares the running error count with it.
  error_limit_ = config_.GetInt("pop3d/errorexit");
  // True only on the plain listener; Authorization accepts AUTH only when this is set and TLS is
  // now active, that is, after STLS.
  began_plain_ = !TlsActive();
  // Kept for the session: APOP logins hash this exact string, so it must be the one sent in the
  // greeting.
  timestamp_ = ApopTimestamp();
  transcript_.Begin();
  std::string welcome = Trim(config_.GetString("pop3d/welcome"));
  // An empty or all-blank configured greeting falls back to the default template.
  if (welcome.empty()) welcome = kDefaultWelcome;
  Reply("+OK " + FillWelcome(std::move(welcome), EscapeName(platform::ComputerName(), ".@-_")) + " " + timestamp_ +
        "\r\n");
  return true;
}

bool CIoPop3D::OnReceiveDone(std::string_view data) {
  // Counts received bytes; sent bytes are added in OnSendDone, and the sum goes to the
  // connection-finished event.
  total_bytes_ += static_cast<long long>(data.size());
  reader_.Append(data);
  return Continue();
}

bool CIoPop3D::Continue() {
  std::string line;
  // Takes at most one line: the rest stays buffered in reader_ until the reply to this one has
  // been sent and OnSendDone calls Continue again.
  switch (reader_.NextLine(line)) {
    case CommandLineReader::Result::kNeedMore:
      PostReceive();
      return true;
    case CommandLineReader::Result::kTooLong:
      // A line longer than kMaxPop3CommandLine ends the session without a reply.
      return false;
    case CommandLineReader::Result::kLine:
      HandleLine(line);
      return true;
  }
  return false;
}

bool CIoPop3D::OnSendDone(std::size_t bytes) {
  total_bytes_ += static_cast<long long>(bytes);
  // Set by QUIT: once the good-bye is written, returning false ends the session.
  if (quit_) return false;
  // Nothing is read after the STLS reply; OnTlsStarted resumes reading once the handshake is done.
  if (state_ == State::kTlsNegotiation) return true;  // the handshake comes next
  if (transfer_) {
    // The next block is read while this one is on its way; it may not be ready yet.
    if (next_piece_) {
      SendNextPiece();
    } else {
      // ReadNextPiece sends the block itself when it arrives, since no further send completion
      // will come to trigger it.
      waiting_for_piece_ = true;
    }
    return true;
  }
  // A reply without a transfer is finished: take the next buffered line or read more.
  return Continue();
}

bool CIoPop3D::OnTlsStarted() {
  state_ = State::kAuthorization;
  // Anything the client sent behind STLS was sent before TLS protected it.
  reader_.Clear();
  PostReceive();
  return true;
}

void CIoPop3D::OnEnd() {
  transcript_.Flush();
  // login_name_ is still empty when no login succeeded.
  Context().Events().ConnectionFinished(PeerIp(), login_name_, total_bytes_, "pop3");
}

void CIoPop3D::Reply(std::string text) {
  // Every server line is journalled and added to the transcript before it is queued.
  Context().EventLog().Pop3Command(Sequence(), PeerIp(), text, false);
  transcript_.Server(text);
  PostSend(std::move(text));
}

void CIoPop3D::Refuse(std::string text) {
  // With a limit of 5, the first five refusals are answered and the sixth closes the connection
  // without a reply.
  if (++errors_ > error_limit_) {
    Close();
    return;
  }
  Reply(std::move(text));
}

void CIoPop3D::HandleLine(const std::string& line) {
  // The line after the "+ " prompt of AUTH PLAIN holds the credentials themselves, not a command,
  // so it bypasses the verb split.
  const bool secret = state_ == State::kPlainResponse;
  const std::string_view logged = Logged(line, secret);
  Context().EventLog().Pop3Command(Sequence(), PeerIp(), logged, true);
  transcript_.Client(logged);
  if (secret) return PlainResponse(line);
  const CommandLine command = SplitCommandLine(line, " \t");
  // kTlsNegotiation does not reach here because reading stops until OnTlsStarted; every other
  // state takes the authorization commands.
  if (state_ == State::kTransaction) return Transaction(command.verb, command.argument);
  Authorization(command.verb, command.argument);
}

// ---- authorization -------------------------------------------------------------------------

void CIoPop3D::Authorization(std::string_view verb, std::string_view argument) {
  if (EqualsIgnoreCase(verb, "QUIT")) {
    // quit_ makes OnSendDone end the session after the good-bye; before a login nothing is
    // committed.
    quit_ = true;
    return Reply("+OK good-bye\r\n");
  }
  if (EqualsIgnoreCase(verb, "CAPA")) return Capa();
  if (EqualsIgnoreCase(verb, "STLS")) return Stls();
  // AUTH is taken only on a connection that began plain and has since completed STLS; elsewhere it
  // falls through to the invalid-sequence refusal.
  if (EqualsIgnoreCase(verb, "AUTH") && TlsActive() && began_plain_) return Auth(argument);
  if (EqualsIgnoreCase(verb, "USER")) {
    // The name is stored even when empty and replaces any earlier USER; PASS uses whatever was
    // stored last.
    user_name_ = Pop3UserName(argument, Trim(config_.GetString("domains/default")));
    // An empty name still gets the +OK text but counts as a refusal, so it can end the session at
    // the limit.
    if (argument.empty()) return Refuse("+OK welcome\r\n");
    return Reply("+OK welcome\r\n");
  }
  if (EqualsIgnoreCase(verb, "PASS")) return Login(Pop3LoginKind::kPass, user_name_, std::string(argument));
  if (EqualsIgnoreCase(verb, "APOP")) {
    // Name and digest are split at the first blank or tab; without one the digest is empty, and
    // blanks around the digest are trimmed.
    const std::size_t blank = argument.find_first_of(" \t");
    const std::string_view digest =
        blank == std::string_view::npos ? std::string_view() : TrimView(argument.substr(blank + 1), " \t");
    return Login(Pop3LoginKind::kApop, std::string(argument.substr(0, blank)), std::string(digest));
  }
  // Transaction commands such as STAT or RETR land here before a login.
  Refuse("-ERR invalid command sequence\r\n");
}

void CIoPop3D::Capa() {
  std::string reply = "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\n";
  // STLS is listed only while the connection is still plain and STLS is enabled, matching what
  // Stls accepts.
  if (!TlsActive() && config_.GetInt("pop3d/sslenabled") > 0) reply += "STLS\r\n";
  reply += ".\r\n";
  Reply(std::move(reply));
}

void CIoPop3D::Stls() {
  // Because of this order, a TLS connection gets the already-enabled refusal even in the
  // transaction state.
  if (TlsActive()) return Refuse("-ERR SSL has enabled\r\n");
  if (state_ == State::kTransaction) return Refuse(std::string(kBadSequence));
  if (config_.GetInt("pop3d/sslenabled") <= 0) return Refuse("-ERR STLS disabled\r\n");
  if (!StartTls()) return Refuse("-ERR initialize SSL failed\r\n");
  // The reply still goes out in plaintext; the handshake follows it.
  state_ = State::kTlsNegotiation;
  // Drops any commands pipelined behind STLS before the reply goes out.
  reader_.Clear();
  Reply("+OK Begin TLS negotiation\r\n");
}

void CIoPop3D::Auth(std::string_view argument) {
  // A bare AUTH lists PLAIN as the only mechanism.
  if (argument.empty()) return Reply("+OK List of supported mechanisms follows\r\nPLAIN\r\n.\r\n");
  const std::size_t blank = argument.find_first_of(" \t");
  // The mechanism is the text up to the first blank, or the whole argument without one, compared
  // regardless of case.
  if (!EqualsIgnoreCase(argument.substr(0, blank), "PLAIN")) return Refuse("-ERR unrecognized authentication type\r\n");
  if (blank == std::string_view::npos) {
    // No initial response: the next client line is the base64 response, which HandleLine passes to
    // PlainResponse.
    state_ = State::kPlainResponse;
    return Reply("+ \r\n");
  }
  PlainResponse(TrimView(argument.substr(blank + 1), " \t"));
}

void CIoPop3D::PlainResponse(std::string_view line) {
  // Reset first, so a refused or an accepted response alike leaves the prompt state.
  state_ = State::kAuthorization;
  // A line from HandleLine still carries its CR LF; an initial response from Auth has already been
  // trimmed.
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  std::string decoded;
  DecodeBase64(line, decoded);
  std::string_view rest = decoded;
  // The decoded response is authzid NUL user NUL password; an empty authzid is dropped with its
  // NUL, so "\0ann\0pw" gives user "ann" and password "pw".
  if (rest.starts_with('\0')) rest.remove_prefix(1);
  const std::size_t nul = rest.find('\0');
  const std::string_view user = rest.substr(0, nul);
  const std::string_view password = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  // A missing second NUL leaves the password empty, which is refused like an empty name.
  if (user.empty() || password.empty()) return Refuse(std::string(kRefusedLogin));
  Login(Pop3LoginKind::kPlain, std::string(user), std::string(password));
}

void CIoPop3D::Login(Pop3LoginKind kind, std::string user, std::string secret) {
  CSecurityManager* security = Context().Security();
  CMailStore* mail_store = Context().MailStore();
  // Without the security manager or the store no login can be checked, and the client gets the
  // same refusal as for a bad password.
  if (security == nullptr || mail_store == nullptr) return Refuse(std::string(kRefusedLogin));
  // The greeting's timestamp travels with the attempt so an APOP digest can be checked against it.
  Pop3LoginAttempt attempt{kind, std::move(user), std::move(secret), timestamp_, PeerIp()};
  // The login reads the account, may write the lockout and the logon time, and opens the
  // folder: all of it off the I/O thread.
  RunOffIoThread([this, security, mail_store, attempt = std::move(attempt)] {
    Pop3Login login = CheckPop3Login(
        attempt, LoginServices{config_, mail_store->Store(), *security, Context().EventLog(), Context().Events()});
    if (login.ok) {
      // The login fails unless the account's mailbox folder holds a mailbox named login.folder and
      // the cache yields its collection.
      const std::string mailboxes = login.user->MailboxFolder();
      CMBXCollection collection(mailboxes, *mail_store);
      CMBX* mbx = mailboxes.empty() ? nullptr : collection.get_ItemByName(login.folder);
      if (mbx != nullptr) folder_ = mail_store->Cache().Get(mbx->get_Path());
      if (folder_) {
        bool invalid = false;
        const std::optional<std::int64_t> since =
            DownloadRangeStart(login.user->get_Config().Get("preferences"), invalid);
        // An unreadable download range is reported but does not refuse the login; since `since` is
        // then nullopt, the whole folder is listed.
        if (invalid) Context().EventLog().SystemError(110, "POP3 invalid date range: " + login.user->get_Name());
        // folder_ and maildrop_ are filled on the worker; commands read them only after
        // FinishLogin switches to the transaction state.
        maildrop_.Load(*folder_, since);
      } else {
        login.ok = false;
        login.reply = std::string(kRefusedLogin);
      }
    }
    auto done = std::make_shared<Pop3Login>(std::move(login));
    RunOnIoThread([this, done] { FinishLogin(std::move(*done)); });
  });
}

void CIoPop3D::FinishLogin(Pop3Login login) {
  // A failed login leaves state_ in authorization and counts as an error.
  if (!login.ok) return Refuse(std::move(login.reply));
  // Reported with the byte count in OnEnd.
  login_name_ = login.user->get_Name() + "@" + login.user->get_Domain();
  user_ = std::move(login.user);
  state_ = State::kTransaction;
  Reply("+OK maildrop locked and ready\r\n");
}

// ---- transaction ---------------------------------------------------------------------------

void CIoPop3D::Transaction(std::string_view verb, std::string_view argument) {
  // Here STLS gets the bad-sequence refusal unless TLS is already on.
  if (EqualsIgnoreCase(verb, "QUIT")) return Quit();
  if (EqualsIgnoreCase(verb, "CAPA")) return Capa();
  if (EqualsIgnoreCase(verb, "STLS")) return Stls();
  if (EqualsIgnoreCase(verb, "NOOP")) return Reply(std::string(kOk));
  if (EqualsIgnoreCase(verb, "STAT"))
    return Reply("+OK " + std::to_string(maildrop_.Count()) + " " + std::to_string(maildrop_.TotalSize()) + "\r\n");
  if (EqualsIgnoreCase(verb, "RSET")) {
    // Unmarks every deletion of the session; nothing has reached the store yet.
    maildrop_.ClearDeleted();
    return Reply(std::string(kOk));
  }
  if (EqualsIgnoreCase(verb, "LIST")) return List(argument, false);
  if (EqualsIgnoreCase(verb, "UIDL")) return List(argument, true);
  if (EqualsIgnoreCase(verb, "DELE")) return Dele(argument);
  if (EqualsIgnoreCase(verb, "TOP")) return Send(argument, true);
  if (EqualsIgnoreCase(verb, "RETR")) return Send(argument, false);
  Refuse(std::string(kInvalidCommand));
}

void CIoPop3D::List(std::string_view argument, bool unique_ids) {
  auto line = [unique_ids](long long number, const Pop3Message& message) {
    std::string text = std::to_string(number);
    text.append(" ").append(unique_ids ? Pop3UniqueId(message.name) : std::to_string(message.size));
    return text;
  };
  // An empty argument or "0" gives the whole listing; ParseMessageNumber refuses 0, so that form
  // can only mean the list.
  if (argument.empty() || argument == "0") {
    std::string reply = "+OK " + std::to_string(maildrop_.Count()) + " Messages( " +
                        std::to_string(maildrop_.TotalSize()) + " octets )\r\n";
    // Numbers count every snapshot message, deleted or not, so they stay fixed for the session:
    // with message 2 of 3 deleted, the listing shows 1 and 3 and the header counts 2.
    long long number = 0;
    for (const Pop3Message& message : maildrop_.Messages()) {
      ++number;
      if (!message.deleted) reply.append(line(number, message)).append("\r\n");
    }
    reply += ".\r\n";
    return Reply(std::move(reply));
  }
  const std::optional<long long> number = ParseMessageNumber(argument);
  // Find returns null for a deleted or out-of-range number, which gets the same refusal as a
  // malformed one.
  const Pop3Message* message = number ? maildrop_.Find(*number) : nullptr;
  if (message == nullptr) return Refuse(std::string(kNoSuchMessage));
  Reply("+OK " + line(*number, *message) + "\r\n");
}

void CIoPop3D::Dele(std::string_view argument) {
  // The permission check comes first, so a barred account gets this refusal whatever the argument.
  if (user_->get_Flags() & kNoDeleting) return Refuse("-ERR user does not have permission to delete the email\r\n");
  const std::optional<long long> number = ParseMessageNumber(argument);
  Pop3Message* message = number ? maildrop_.Find(*number) : nullptr;
  if (message == nullptr) return Refuse(std::string(kNoSuchMessage));
  // Only marks the snapshot entry; Commit removes marked messages at QUIT, while RSET or a dropped
  // connection keeps them.
  message->deleted = true;
  Reply(std::string(kOk));
}

void CIoPop3D::Send(std::string_view argument, bool top) {
  const std::size_t blank = argument.find_first_of(" \t");
  // The number ends at the first blank; for RETR anything after it is ignored.
  const std::optional<long long> number = ParseMessageNumber(argument.substr(0, blank));
  Pop3Message* message = number ? maildrop_.Find(*number) : nullptr;
  // -1 asks Pop3Transfer for the whole message.
  long long lines = -1;
  if (top) {
    const std::string_view count =
        blank == std::string_view::npos ? std::string_view() : TrimView(argument.substr(blank + 1), " \t");
    lines = 0;
    // from_chars accepts a leading minus, so "TOP 1 -3" passes and is clamped to zero body lines
    // below; a missing or non-numeric count, or one with trailing text, refuses the command.
    const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), lines);
    if (count.empty() || error != std::errc() || end != count.data() + count.size()) message = nullptr;
    if (lines < 0) lines = 0;
  }
  if (message == nullptr) return Refuse(std::string(kNoSuchMessage));
  const std::string path = MessagePath(*folder_, *message);
  // Only RETR marks a message read, when "pop3d/markread" is above 0 and it is not yet seen; the
  // snapshot flag is set at once so a second RETR does not mark it again.
  const bool mark_read = !top && config_.GetInt("pop3d/markread") > 0 && (message->flags & kFlagSeen) == 0;
  if (mark_read) message->flags |= kFlagSeen;
  // The worker gets copies of the name, flags and size rather than the snapshot entry.
  RunOffIoThread([this, path, lines, top, mark_read, name = message->name, flags = message->flags,
                  size = message->size] {
    if (mark_read) {
      // The flag goes into the file, where every service reads it, the index and the
      // folder's unseen counter.
      if (std::shared_ptr<CMail> mail = folder_->get_Item(name)) folder_->MarkSeen(*mail, name, flags, false);
    }
    auto transfer = std::make_shared<Pop3Transfer>();
    std::string first;
    // The first piece is read on the worker too, so the status line and the start of the message
    // go out in one send.
    const bool opened = transfer->Open(path, lines) && transfer->Next(first);
    RunOnIoThread([this, top, size, opened, transfer, first = std::move(first)]() mutable {
      if (!opened) return Refuse("-ERR open message failed\r\n");
      // RETR's status line gives the size recorded in the snapshot; TOP's gives none.
      const std::string status = top ? std::string("+OK\r\n") : "+OK " + std::to_string(size) + " octets\r\n";
      transcript_.Server(status);
      // A message that fits in one piece is finished now and transfer_ is not set, so its send
      // completion returns to Continue.
      if (transfer->Done()) {
        transcript_.DataSent(transfer->FileBytes(), true);
      } else {
        transfer_ = transfer;
        // Starts reading the second block before the first is sent, keeping one block ahead.
        ReadNextPiece();
      }
      PostSend(status + first);
    });
  });
}

void CIoPop3D::ReadNextPiece() {
  RunOffIoThread([this] {
    auto piece = std::make_shared<std::string>();
    const bool read = transfer_->Next(*piece);
    RunOnIoThread([this, read, piece] {
      // Part of the multi-line reply is already out and cannot be ended with an error line.
      if (!read) return Close();  // the reply cannot be finished
      next_piece_ = std::move(*piece);
      // OnSendDone already found nothing ready, so no send completion will come to send this
      // piece.
      if (waiting_for_piece_) {
        waiting_for_piece_ = false;
        SendNextPiece();
      }
    });
  });
}

void CIoPop3D::SendNextPiece() {
  // Called only with next_piece_ set, from OnSendDone or ReadNextPiece.
  std::string piece = std::move(*next_piece_);
  next_piece_.reset();
  if (transfer_->Done()) {
    transcript_.DataSent(transfer_->FileBytes(), true);
    // Clearing transfer_ makes the completion of this last piece return to reading commands.
    transfer_.reset();
  } else {
    // Reads the following block while this one is being written.
    ReadNextPiece();
  }
  PostSend(std::move(piece));
}

void CIoPop3D::Quit() {
  // Set before the commit so that the completion of the good-bye ends the session.
  quit_ = true;
  RunOffIoThread([this] {
    // folder_ is set here because the transaction state is reached only after the folder opened;
    // the deletions are stored before the good-bye is sent.
    maildrop_.Commit(*folder_);
    RunOnIoThread([this] { Reply("+OK good-bye\r\n"); });
  });
}

}  // namespace fm
