#pragma once
// One IMAP4rev1 connection (RFC 3501), on the plain listener (where STARTTLS is offered) or
// the implicit-TLS one: the login, the folder commands, APPEND, IDLE and, with a folder
// selected, CLOSE, CHECK, EXPUNGE and COPY.
//
// Reading and answering alternate: a command is read whole (its literals included), run,
// and its replies sent before the next one is read. Every command that touches the disk
// runs on a pool worker and answers on the I/O thread, so a slow disk never stalls the
// listener. The session's state is only ever touched by one of them at a time: while a
// command runs on a worker, the session has nothing outstanding on the I/O thread.
//
// IDLE: the session registers with the selected folder's collection, whose writers post
// "* n EXISTS" and "* n EXPUNGE" notices to the listener's I/O thread; they reach the
// client only while the session idles.
//
// Errors: every BAD or NO the client caused counts; once the count passes the limit
// ("imap4d/errorexit" before login, 20 after) the connection closes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transcript.h"
#include "imap4/imap_command_reader.h"
#include "imap4/imap_fetch_items.h"
#include "imap4/imap_message_sets.h"
#include "net/io_session.h"
#include "platform/unique_fd.h"
#include "store/mail_collection.h"
#include "store/mail_index.h"

namespace fm {

class CConfig;
class CMBX;
class CMBXCollection;
class CUser;
class ImapSequenceSet;

// The order in which IMAP4 numbers messages: by UID.
inline constexpr std::string_view kUidOrder = "sort=imap4;order=ascent";

class CIoImap4D : public CIoSession, public IIdleSession {
 public:
  explicit CIoImap4D(SessionArgs args);
  ~CIoImap4D() override;

  bool OnStart() override;
  bool OnReceiveDone(std::string_view data) override;
  bool OnSendDone(std::size_t bytes) override;
  bool OnTlsStarted() override;
  void OnEnd() override;
  bool WantsNotices() const override { return idle_; }
  void OnNotice(std::string_view text) override;

  // IIdleSession: called by the folder's writers, on their threads.
  void SendIdleNotice(std::string_view text) override;

 private:
  enum class State {
    kNotAuthenticated,
    kCramResponse,
    kAuthenticated,
    kSelected,
    kIdle,
    kAppend,
    kTls,
    kLogout
  };

  bool Continue();
  // The end of the connection: leaves the folder it idles on, drops an unfinished APPEND,
  // writes the transcript and reports the connection. Once.
  void Release();
  void HandleCommand(const ImapCommand& command);
  // Runs `work` on a pool worker; what it replied is sent from the I/O thread afterwards.
  void Offload(std::function<void()> work);
  // After a command ran on a worker: sends what it replied, or reads on.
  void Flush();
  void Reply(std::string_view text);
  void Tagged(std::string_view text);
  // Untagged data (message contents, flags, search results): sent like a reply but never
  // journalled, so mail contents stay out of the logs.
  void Data(std::string_view text);
  // A reply to a command the client got wrong: one error more, and the end of the session
  // once the errors pass the limit.
  void Refuse(std::string_view text);
  void Bad();
  void Log(std::string_view text, bool from_client);

  // imap_session.cpp: any state and before login.
  void Capability();
  void StartTlsCommand();
  void Login(const ImapCommand& command);
  void Authenticate(const ImapCommand& command);
  void CramResponse(const ImapCommand& command);
  void FinishLogin(std::string user, std::string secret, bool cram);
  void Idle();
  void Done();

  // imap_folder_commands.cpp
  void Select(const ImapCommand& command, bool read_only);
  void List(const ImapCommand& command, std::string_view verb);
  void Lsub(const ImapCommand& command);
  void Subscribe(const ImapCommand& command, bool subscribe);
  void Create(const ImapCommand& command);
  void Delete(const ImapCommand& command);
  void Rename(const ImapCommand& command);
  void Status(const ImapCommand& command);
  // The messages of the folder are no longer new to this client.
  static void ClearRecent(CMBX& mbx);
  // The folder a client's mailbox argument names; null when it does not exist.
  CMBX* FolderOf(const ImapArgument& argument);

  // imap_append.cpp
  void BeginAppend();
  void ReceiveAppend();
  void FinishAppend(const ImapCommand& command);
  void EndAppend();

  // imap_selected_commands.cpp
  void CloseFolder();
  void Expunge(const ImapCommand& command, bool by_uid);
  void Copy(const ImapCommand& command, bool by_uid);
  void CopySlice();
  void Deselect();

  // imap_message_commands.cpp
  void Fetch(const ImapCommand& command, bool by_uid);
  void FetchSlice();
  // Moves what is queued of a large response (texts, blocks of the message file) into the
  // replies until a slice's worth is there; true once the queue is empty. False with the
  // job dropped and the connection closing when the file no longer holds what it promised.
  bool PumpStream();
  // `tree` is the message's MIME tree when the items need it and the slice read it already;
  // `opened` its file when the slice opened it already.
  void FetchOne(CMailCollection& folder, std::uint32_t sequence, const MailIndexEntry& entry,
                std::optional<MimePart> tree, platform::UniqueFd opened);
  void Store(const ImapCommand& command, bool by_uid);
  void StoreSlice();
  void Search(const ImapCommand& command, bool by_uid);

  CConfig& config_;
  CTranscript transcript_;
  ImapCommandReader reader_;
  State state_ = State::kNotAuthenticated;
  State resume_state_ = State::kNotAuthenticated;  // after IDLE or APPEND
  std::string tag_;
  std::string pending_;     // replies not sent yet
  std::string notices_;     // idle notices that came while a worker still ran
  bool offloaded_ = false;  // a command runs on a worker (only touched on the I/O thread)
  // The next slice of a long command (COPY, FETCH, STORE), run on a worker while the
  // replies of the last one are written: a large set never holds a worker long or piles
  // up its replies in memory.
  std::function<void()> more_;
  // A slice's replies are being written while a worker makes the next one; that one is
  // sent when OnSendDone comes, so at most two slices are held at once.
  bool sending_slice_ = false;
  int errors_ = 0;
  int error_limit_ = 5;
  bool close_after_flush_ = false;
  bool released_ = false;
  bool began_plain_ = false;
  std::string challenge_;
  std::string answer_tag_;  // of AUTHENTICATE or IDLE, whose end comes in a later line
  long long total_bytes_ = 0;

  std::string login_name_;
  std::unique_ptr<CUser> user_;
  std::unique_ptr<CMBXCollection> mailboxes_;
  CMBX* selected_ = nullptr;
  bool read_only_ = false;

  std::atomic<bool> idle_{false};
  CMailCollection* idle_folder_ = nullptr;  // registered with while idling

  // APPEND: the message literal goes to a file in "temp" that is deleted when closed.
  platform::UniqueFd append_file_;
  std::string append_path_;
  std::string append_buffer_;  // received, not written yet
  bool append_failed_ = false;

  // COPY: what is left to copy, a slice per worker turn.
  struct CopyJob {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string target;
  };
  std::unique_ptr<CopyJob> copy_;

  // A piece of a FETCH response waiting to be sent: a text, or (length > 0) a byte range of
  // the message file being sent.
  struct StreamPiece {
    std::string text;
    std::uint64_t offset = 0, length = 0;
  };

  // FETCH and STORE: the messages of the set as numbered when the command came, and where
  // the next slice starts.
  struct MessageJob {
    ChosenMessages messages;
    std::size_t next = 0;
    bool by_uid = false;
    std::vector<FetchItem> items;  // FETCH
    // FETCH: the rest of a response with large literals, sent from this file in blocks as
    // the client takes them.
    std::deque<StreamPiece> stream;
    platform::UniqueFd stream_file;
    char mode = '=';               // STORE: '+' adds, '-' removes, '=' replaces
    int flags = 0;
    bool silent = false;
  };
  std::unique_ptr<MessageJob> job_;
};

}  // namespace fm
