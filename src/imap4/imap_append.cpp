// APPEND: the message literal is written to a file in "temp" as it arrives, then stored in
// the folder. The folder and the quota are checked before the client is asked for the
// bytes, so a refused message is never uploaded.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/svr_context.h"
#include "core/text_util.h"
#include "imap4/imap_arguments.h"
#include "imap4/imap_session.h"
#include "mime/mail_dates.h"
#include "store/domain.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/mbx_status.h"
#include "store/message_names.h"
#include "store/user.h"

namespace fm {
namespace {

// Written to the file in pieces of this size, each on a worker.
constexpr std::size_t kAppendChunk = 262144;
// Without a quota a message may still not be larger than this.
constexpr std::uint64_t kMaxAppendBytes = std::uint64_t{2} << 30;

int FlagOfName(std::string_view name) {
  if (EqualsIgnoreCase(name, "\\Seen")) return 0x01;
  if (EqualsIgnoreCase(name, "\\Answered")) return 0x02;
  if (EqualsIgnoreCase(name, "\\Flagged")) return 0x08;
  if (EqualsIgnoreCase(name, "\\Deleted")) return 0x20;
  if (EqualsIgnoreCase(name, "\\Draft")) return 0x40;
  return 0;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Whether a message of `bytes` still fits the account's quota: the account's limit when it
// has one, and the domain's as well when that is set.
bool FitsQuota(CUser& user, CMBXCollection& mailboxes, std::uint64_t bytes) {
  const auto user_limit = static_cast<std::uint64_t>(static_cast<std::uint32_t>(user.get_MaxMbxSize()));
  if (user_limit == 0) return bytes <= kMaxAppendBytes;
  const std::uint64_t total = mailboxes.get_TotalSize() + (bytes + 1023) / 1024;
  if (total > user_limit) return false;
  const std::unique_ptr<CDomain> domain = CDomain::Open(user.Store(), user.get_Domain());
  return !domain || domain->get_MaxMbxSize() <= 0 ||
         total <= static_cast<std::uint64_t>(domain->get_MaxMbxSize());
}

}  // namespace

void CIoImap4D::BeginAppend() {
  const std::uint64_t size = reader_.LiteralSize();
  if (size == 0) {
    reader_.Abandon();
    return Refuse("NO APPEND failure: null message");
  }
  const ImapArgument mailbox = reader_.command().arguments.front();
  resume_state_ = state_;
  Offload([this, size, mailbox] {
    const char* refusal = nullptr;
    if (FolderOf(mailbox) == nullptr) {
      refusal = "NO [TRYCREATE] APPEND failure: mailbox doesn't exist";
    } else if (!FitsQuota(*user_, *mailboxes_, size)) {
      refusal = "NO [OVERQUOTA] APPEND failure: insufficient storage";
    } else {
      append_path_ = Context().ProgramFolder() + "/temp/imapXXXXXX";
      append_file_.reset(mkostemp(append_path_.data(), O_CLOEXEC));
      if (!append_file_) refusal = "NO APPEND failure: create temp file failed";
    }
    if (refusal != nullptr) {
      reader_.Abandon();
      return Refuse(refusal);
    }
    append_failed_ = false;
    state_ = State::kAppend;
    if (!reader_.NonSynchronizing()) Reply("+ Ready for additional command text.\r\n");
  });
}

void CIoImap4D::ReceiveAppend() {
  append_buffer_.append(reader_.TakeLiteral());
  const bool complete = reader_.LiteralRemaining() == 0;
  if (!complete && append_buffer_.size() < kAppendChunk) {
    PostReceive();
    return;
  }
  Offload([this, complete] {
    if (!append_failed_ && !WriteAll(append_file_.get(), append_buffer_)) append_failed_ = true;
    append_buffer_.clear();
    if (complete) state_ = resume_state_;
  });
}

void CIoImap4D::FinishAppend(const ImapCommand& command) {
  if (!append_file_) return Bad();  // an APPEND without its message
  CMBX* mbx = FolderOf(command.arguments.front());
  if (mbx == nullptr) {
    EndAppend();
    return Refuse("NO [TRYCREATE] APPEND failure: mailbox doesn't exist");
  }
  if (append_failed_) {
    EndAppend();
    return Refuse("NO APPEND failure: create temp file failed");
  }
  int flags = 0;
  std::string stem;
  // Between the mailbox and the literal: an optional flag list and an optional date.
  for (std::size_t index = 1; index + 1 < command.arguments.size(); ++index) {
    const ImapArgument& argument = command.arguments[index];
    if (!argument.literal && argument.text.starts_with('(')) {
      for (const std::string& name : SplitImapList(argument.text)) flags |= FlagOfName(name);
      continue;
    }
    std::int64_t date = 0;
    if (ParseDate(argument.literal ? argument.text : ImapUnquote(argument.text), date))
      stem = DatedStem(date, static_cast<int>(index));
  }
  CMailCollection& items = mbx->get_Items();
  const std::shared_ptr<CMail> stored = items.Add(append_path_, flags, stem, true);
  EndAppend();
  if (!stored) return Refuse("NO APPEND failure: same message existed!");
  Tagged("OK [APPENDUID " + std::to_string(mbx->get_Status().uidvalidity) + " " +
         std::to_string(stored->get_UID()) + "] APPEND completed");
}

void CIoImap4D::EndAppend() {
  if (!append_file_) return;
  append_file_.reset();
  unlink(append_path_.c_str());
  append_path_.clear();
  append_buffer_.clear();
}

}  // namespace fm
