/*
 * Drives one IMAP4 connection on the I/O thread: received bytes feed the command reader, Continue
 * takes commands one at a time, and HandleCommand answers cheap ones at once while Offload runs
 * the rest on a pool worker. Replies collect in pending_ through Reply, Data and Tagged, and are
 * sent by Continue or, once a worker is done, by Flush on the I/O thread. While offloaded_ is set,
 * the I/O callbacks hold back sending, notices and release. Long commands leave their next slice
 * in more_, which Flush and OnSendDone start once the earlier replies are written.
 */
#include "imap4/imap_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "core/event_log.h"
#include "core/service_events.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "core/welcome_text.h"
#include "imap4/imap_arguments.h"
#include "imap4/imap_login.h"
#include "mime/mime_codecs.h"
#include "net/io_thread.h"
#include "platform/host_name.h"
#include "store/folder_names.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kDefaultWelcome =
    "{$domain} Ferrymail IMAP4 Service, Version: {$version} ready at {$time}";
// Replaces the configured limit on a successful login; errors_ is not reset, so errors made before
// login still count.
constexpr int kErrorLimitAfterLogin = 20;

// Literal arguments are taken as sent; any other argument goes through ImapUnquote.
std::string ArgumentValue(const ImapArgument& argument) {
  return argument.literal ? argument.text : ImapUnquote(argument.text);
}

}  // namespace

// The per-connection transcript is switched on only when "log/imap4filelog" is above 0.
CIoImap4D::CIoImap4D(SessionArgs args)
    : CIoSession(std::move(args)),
      config_(Context().Config()),
      transcript_(Context().EventLog(), kTranscriptImap4, PeerIp(), config_.GetInt("log/imap4filelog") > 0) {}

CIoImap4D::~CIoImap4D() { Release(); }

// Reached from OnEnd and from the destructor; released_ makes sure the connection is reported only
// once.
void CIoImap4D::Release() {
  if (released_) return;
  released_ = true;
  if (idle_folder_ != nullptr) {
    idle_folder_->RemoveIdle(this);
    idle_folder_ = nullptr;
  }
  EndAppend();
  transcript_.Flush();
  Context().Events().ConnectionFinished(PeerIp(), login_name_, total_bytes_, "imap4");
}

bool CIoImap4D::OnStart() {
  // Replies are written whole; holding back a short last segment (Nagle) only delays the
  // client's next command.
  const int on = 1;
  setsockopt(Socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  error_limit_ = config_.GetInt("imap4d/errorexit");
  began_plain_ = !TlsActive();
  transcript_.Begin();
  std::string welcome = Trim(config_.GetString("imap4d/welcome"));
  if (welcome.empty()) welcome = kDefaultWelcome;
  // The host name is escaped before it goes into the welcome line, keeping only the characters
  // listed here unescaped.
  Reply("* OK " + FillWelcome(std::move(welcome), EscapeName(platform::ComputerName(), ".@-_")) + "\r\n");
  Flush();
  return true;
}

bool CIoImap4D::OnReceiveDone(std::string_view data) {
  total_bytes_ += static_cast<long long>(data.size());
  reader_.Append(data);
  // During APPEND the received bytes are message literal, not commands, so they bypass Continue.
  if (state_ == State::kAppend) {
    ReceiveAppend();
    return true;
  }
  return Continue();
}

bool CIoImap4D::OnSendDone(std::size_t bytes) {
  total_bytes_ += static_cast<long long>(bytes);
  // After LOGOUT the last write held the BYE and the tagged OK, so false is returned instead of
  // reading on.
  if (state_ == State::kLogout) return false;
  if (state_ == State::kTls) return true;  // the handshake comes next
  if (state_ == State::kAppend) {
    ReceiveAppend();
    return true;
  }
  // The pipelined slice has now been written; the one made meanwhile is sent by Flush only if its
  // worker has already finished, and otherwise Flush sends it when that worker finishes.
  if (sending_slice_) {
    sending_slice_ = false;
    // The next slice goes out now if its worker is done, else as soon as it is.
    if (!offloaded_) Flush();
    return true;
  }
  // A queued slice of a long command starts on a worker now that its earlier replies are out.
  if (more_) {
    Offload(std::exchange(more_, nullptr));
    return true;
  }
  return Continue();
}

bool CIoImap4D::OnTlsStarted() {
  state_ = State::kNotAuthenticated;
  // Anything the client sent behind STARTTLS was sent before TLS protected it.
  reader_.Clear();
  // Reading starts again only after the handshake; OnSendDone did not read on while in kTls.
  PostReceive();
  return true;
}

void CIoImap4D::OnEnd() {
  // A connection can break while a command runs on a worker; what that command uses is
  // released once it is done, when the session goes.
  if (!offloaded_) Release();
}

void CIoImap4D::OnNotice(std::string_view text) {
  Log(text, false);
  // While IDLE itself still runs on a worker, its "+" reply has to go first.
  if (offloaded_) {
    // Flush appends these after the worker's replies, so the IDLE "+" line goes out before any
    // EXISTS or EXPUNGE notice.
    notices_.append(text);
  } else {
    PostSend(std::string(text));
  }
}

void CIoImap4D::SendIdleNotice(std::string_view text) {
  // The weak reference lets the notice be posted without keeping the session alive.
  Io().PostNotice(weak_from_this(), std::string(text));
}

// Takes commands until one produces something to send, goes to a worker, or needs more input.
bool CIoImap4D::Continue() {
  for (;;) {
    switch (reader_.Next()) {
      case ImapCommandReader::Result::kNeedMore:
        PostReceive();
        return true;
      case ImapCommandReader::Result::kTooLong:
        return false;
      case ImapCommandReader::Result::kContinue:
        Reply("+ Ready for additional command text.\r\n");
        break;
      case ImapCommandReader::Result::kLiteralTooLarge:
        // The tag is kept so that the BAD reply is tagged for the abandoned command.
        tag_ = reader_.command().tag;
        reader_.Abandon();
        Bad();
        break;
      case ImapCommandReader::Result::kAppendLiteral:
        tag_ = reader_.command().tag;
        Log(reader_.command().logged + "\r\n", true);
        // APPEND is allowed only after login; otherwise its literal is discarded and the command
        // is refused.
        if (state_ == State::kAuthenticated || state_ == State::kSelected) {
          BeginAppend();
        } else {
          reader_.Abandon();
          Bad();
        }
        break;
      case ImapCommandReader::Result::kCommand:
        HandleCommand(reader_.command());
        break;
    }
    // A command on a worker answers when it is done; one answered here is sent now; one
    // that needed no answer (a stray line while idling) lets the next one be read.
    if (offloaded_) return true;
    // Set by Refuse once the error limit is passed: the connection closes without sending what is
    // pending.
    if (close_after_flush_) {
      Close();
      return true;
    }
    if (!pending_.empty()) {
      PostSend(std::exchange(pending_, std::string()));
      return true;
    }
  }
}

void CIoImap4D::Offload(std::function<void()> work) {
  // Set before the work is handed off, so the I/O callbacks see a worker running; Flush clears it
  // back on the I/O thread.
  offloaded_ = true;
  RunOffIoThread([this, work = std::move(work)] {
    work();
    RunOnIoThread([this] { Flush(); });
  });
}

void CIoImap4D::Flush() {
  offloaded_ = false;
  // Idle notices that arrived while the worker ran go after its replies.
  pending_.append(std::exchange(notices_, std::string()));
  if (close_after_flush_) {
    Close();
  } else if (state_ == State::kAppend) {
    // APPEND keeps taking literal bytes after any reply is sent.
    if (!pending_.empty()) PostSend(std::exchange(pending_, std::string()));
    ReceiveAppend();
  } else if (sending_slice_) {
    // The slice before is still being written; this one follows when it is.
  } else if (!pending_.empty()) {
    // The next slice is made while this one is written, into the buffer sent before it.
    PostSend(std::exchange(pending_, std::string()), more_ ? &pending_ : nullptr);
    if (more_) {
      sending_slice_ = true;
      Offload(std::exchange(more_, nullptr));
    }
  } else if (more_) {
    Offload(std::exchange(more_, nullptr));
  } else {
    Continue();
  }
}

void CIoImap4D::Log(std::string_view text, bool from_client) {
  Context().EventLog().Imap4Command(Sequence(), PeerIp(), text, from_client);
  if (from_client) {
    transcript_.Client(text);
  } else {
    transcript_.Server(text);
  }
}

void CIoImap4D::Reply(std::string_view text) {
  Log(text, false);
  pending_.append(text);
}

void CIoImap4D::Data(std::string_view text) {
  // Only the size of the data reaches the transcript, not its bytes.
  transcript_.DataSent(text.size());
  pending_.append(text);
}

void CIoImap4D::Tagged(std::string_view text) {
  std::string line = tag_;
  line.append(" ").append(text).append("\r\n");
  Reply(line);
}

void CIoImap4D::Refuse(std::string_view text) {
  // Example: with a limit of 5, the sixth error sends no reply and ends the connection.
  if (++errors_ > error_limit_) {
    close_after_flush_ = true;
    return;
  }
  Tagged(text);
}

void CIoImap4D::Bad() { Refuse("BAD command unknown or arguments invalid"); }

// ---- dispatch --------------------------------------------------------------------------------

void CIoImap4D::HandleCommand(const ImapCommand& command) {
  // Set first so that every reply to this command, the error replies included, carries its tag.
  tag_ = command.tag;
  if (state_ == State::kCramResponse) {
    // The CRAM answer line is logged masked, because it carries the credentials.
    Log("*******\r\n", true);
    return CramResponse(command);
  }
  if (state_ == State::kIdle) {
    Log(command.logged + "\r\n", true);
    // Only a bare DONE ends IDLE; the reader gives it as a tag with no verb.
    if (EqualsIgnoreCase(command.tag, "DONE") && command.verb.empty()) return Done();
    return;  // anything but DONE leaves the client idling
  }
  if (command.verb == "LOGIN" && command.arguments.size() >= 1) {
    // Only the user name of LOGIN is logged; the password is masked.
    Log(command.tag + " LOGIN " + command.arguments[0].text + " *******\r\n", true);
  } else {
    Log(command.logged + "\r\n", true);
  }

  const std::string& verb = command.verb;
  if (tag_.empty() || verb.empty()) {
    Bad();
    return;
  }
  if (verb == "CAPABILITY") {
    Capability();
    return;
  }
  if (verb == "NOOP") {
    Tagged("OK NOOP completed");
    return;
  }
  if (verb == "LOGOUT") {
    Reply("* BYE IMAP4rev1 Server logging out\r\n");
    Tagged("OK LOGOUT completed");
    state_ = State::kLogout;
    return;
  }
  if (state_ == State::kNotAuthenticated) {
    if (verb == "STARTTLS") return StartTlsCommand();
    if (verb == "LOGIN") return Login(command);
    if (verb == "AUTHENTICATE") return Authenticate(command);
    Bad();
    return;
  }
  if (verb == "STARTTLS") {
    Refuse(TlsActive() ? "NO SSL has enabled" : "NO bad command sequence");
    return;
  }
  if (verb == "IDLE") return Idle();

  // Read on the I/O thread before the offload, so the worker acts on the state the command arrived
  // in.
  const bool selected = state_ == State::kSelected;
  std::string uid_verb;
  if (verb == "UID" && !command.arguments.empty()) {
    uid_verb = command.arguments[0].text;
    // ASCII-only uppercasing of the UID sub-command; a UID command with no arguments falls through
    // to Bad.
    for (char& c : uid_verb)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  Offload([this, command, selected, uid_verb] {
    const std::string& name = command.verb;
    if (name == "SELECT") return Select(command, false);
    if (name == "EXAMINE") return Select(command, true);
    if (name == "LIST") return List(command, "LIST");
    if (name == "XLIST") return List(command, "XLIST");
    if (name == "LSUB") return Lsub(command);
    if (name == "SUBSCRIBE") return Subscribe(command, true);
    if (name == "UNSUBSCRIBE") return Subscribe(command, false);
    if (name == "CREATE") return Create(command);
    if (name == "DELETE") return Delete(command);
    if (name == "RENAME") return Rename(command);
    if (name == "STATUS") return Status(command);
    if (name == "APPEND") return FinishAppend(command);
    if (selected) {
      if (name == "CLOSE") return CloseFolder();
      if (name == "CHECK") return Tagged("OK Check completed");
      if (name == "EXPUNGE") return Expunge(command, false);
      if (name == "COPY") return Copy(command, false);
      if (name == "FETCH") return Fetch(command, false);
      if (name == "STORE") return Store(command, false);
      if (name == "SEARCH") return Search(command, false);
      if (uid_verb == "EXPUNGE") return Expunge(command, true);
      if (uid_verb == "COPY") return Copy(command, true);
      if (uid_verb == "FETCH") return Fetch(command, true);
      if (uid_verb == "STORE") return Store(command, true);
      if (uid_verb == "SEARCH") return Search(command, true);
    }
    Bad();
  });
}

// ---- any state and before login ---------------------------------------------------------------

void CIoImap4D::Capability() {
  std::string reply = "* CAPABILITY IMAP4rev1 IDLE AUTH=CRAM-MD5 AUTHENTICATE ";
  // STARTTLS is advertised only on a plain connection with "imap4d/sslenabled" above 0.
  if (!TlsActive() && config_.GetInt("imap4d/sslenabled") > 0) reply += "STARTTLS ";
  reply += "UIDPLUS CHILDREN SPECIAL-USE XLIST\r\n";
  Reply(reply);
  Tagged("OK CAPABILITY completed");
}

void CIoImap4D::StartTlsCommand() {
  if (TlsActive()) {
    Refuse("NO SSL has enabled");
  } else if (config_.GetInt("imap4d/sslenabled") <= 0) {
    Refuse("NO STARTTLS disabled");
  } else if (!StartTls()) {
    Refuse("NO initialize SSL failed");
  } else {
    // The reply still goes out in plaintext; the handshake follows it.
    state_ = State::kTls;
    // Commands pipelined behind STARTTLS are dropped before TLS starts.
    reader_.Clear();
    Tagged("OK Begin TLS negotiation now");
  }
}

void CIoImap4D::Login(const ImapCommand& command) {
  if (command.arguments.size() < 2) {
    Bad();
    return;
  }
  FinishLogin(ArgumentValue(command.arguments[0]), ArgumentValue(command.arguments[1]), false);
}

void CIoImap4D::Authenticate(const ImapCommand& command) {
  if (command.arguments.empty() || !EqualsIgnoreCase(ArgumentValue(command.arguments[0]), "CRAM-MD5")) {
    Refuse("NO auth mechanism not supported");
    return;
  }
  // The challenge is kept for checking the answer, and answer_tag_ is kept because the answer line
  // comes without a tag of its own.
  challenge_ = ImapCramChallenge();
  answer_tag_ = tag_;
  state_ = State::kCramResponse;
  Reply("+ " + EncodeBase64(challenge_, 0) + "\r\n");
}

void CIoImap4D::CramResponse(const ImapCommand& command) {
  // Reset first, so that a failed CRAM login leaves the session unauthenticated and able to try
  // again.
  state_ = State::kNotAuthenticated;
  // The whole line is the client's answer, whatever the reader made of it.
  std::string decoded;
  DecodeBase64(TrimView(command.logged, " \t"), decoded);
  // Example: a decoded "bob 1a2b" gives user "bob" and secret "1a2b"; with no space, the whole
  // text is the user and the secret is empty.
  const std::size_t blank = decoded.find(' ');
  tag_ = answer_tag_;
  FinishLogin(decoded.substr(0, blank),
              blank == std::string::npos ? std::string() : decoded.substr(blank + 1), true);
}

void CIoImap4D::FinishLogin(std::string user, std::string secret, bool cram) {
  CSecurityManager* security = Context().Security();
  CMailStore* mail_store = Context().MailStore();
  // Without the security manager or the mail store no login can be checked, so every login is
  // refused.
  if (security == nullptr || mail_store == nullptr) {
    Refuse("NO invalid user name");
    return;
  }
  ImapLoginAttempt attempt{cram ? ImapLoginKind::kCramMd5 : ImapLoginKind::kLogin, std::move(user),
                           std::move(secret), challenge_, PeerIp()};
  Offload([this, security, mail_store, attempt = std::move(attempt)] {
    // The credential check runs on the worker, so a slow check does not hold the I/O thread.
    ImapLogin login = CheckImapLogin(attempt, LoginServices{config_, mail_store->Store(), *security,
                                                            Context().EventLog(), Context().Events()});
    if (!login.ok) return Refuse("NO " + login.reason);
    login_name_ = login.name;
    user_ = std::move(login.user);
    mailboxes_ = std::make_unique<CMBXCollection>(user_->MailboxFolder(), *mail_store);
    // Twenty errors are allowed from here on, whatever "imap4d/errorexit" says.
    error_limit_ = kErrorLimitAfterLogin;
    state_ = State::kAuthenticated;
    Tagged("OK login completed, now in authenticated state");
  });
}

void CIoImap4D::Idle() {
  Offload([this] {
    Reply("+ IDLE accepted, awaiting DONE command.\r\n");
    answer_tag_ = tag_;
    resume_state_ = state_;
    state_ = State::kIdle;
    // Wanted before registering, so that nothing appended in between goes unnoticed.
    idle_ = true;
    if (selected_ != nullptr) {
      CMailCollection& items = selected_->get_Items();
      // Messages count as seen by this client once it starts idling; with an empty folder this is
      // skipped.
      if (items.get_Count(kUidOrder) > 0) ClearRecent(*selected_);
      items.AddIdle(this);
      idle_folder_ = &items;
    }
  });
}

void CIoImap4D::Done() {
  // Cleared on the I/O thread at once, so WantsNotices stops accepting notices before the worker
  // deregisters.
  idle_ = false;
  // The tagged reply to DONE carries the IDLE command's tag.
  tag_ = answer_tag_;
  Offload([this] {
    if (idle_folder_ != nullptr) {
      idle_folder_->RemoveIdle(this);
      idle_folder_ = nullptr;
    }
    // Returns to the state saved when IDLE began, so a selected folder stays selected.
    state_ = resume_state_;
    Tagged("OK IDLE terminated");
  });
}

}  // namespace fm
