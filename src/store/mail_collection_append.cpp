// Appending to a folder. Each message is written and synced by its own thread; then the
// appends that meet at one folder are published together: one thread takes the UIDs of all
// of them in one synced update of "mbxx.dat", links each file under its name and syncs the
// folder once, while the others sleep until their message is in. A power cut can take
// none of them back once Add returns, and a busy Inbox pays two syncs per group of
// messages instead of two per message.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "mime/header_fields.h"
#include "mime/mime_structure.h"
#include "mime/mime_tree.h"
#include "mime/stored_header.h"
#include "platform/file_util.h"
#include "platform/shared_sync.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_entry_fields.h"
#include "store/mail_flags.h"
#include "store/mail_index.h"
#include "store/mail_store.h"
#include "store/mbx_status.h"
#include "store/message_names.h"
#include "store/new_message_file.h"
#include "store/store.h"

namespace fm {
namespace {

// Name attempts for one message: the two-digit counter in a generated name.
constexpr int kNameAttempts = 100;
// Body bytes written per call when appending.
constexpr std::size_t kCopyBlock = 64 * 1024;

}  // namespace

// One message waiting to be published, owned by the thread that wrote it.
struct CMailCollection::PendingAppend {
  PendingAppend(NewMessageFile& new_file, const std::string& stored_header, const MimePart& stored_tree,
                std::string_view name_stem, std::int64_t sent_date, int message_flags)
      : file(new_file), header(stored_header), tree(stored_tree), stem(name_stem), sent(sent_date),
        flags(message_flags) {}

  NewMessageFile& file;
  const std::string& header;  // as stored, for the index entry and the identity fields
  const MimePart& tree;       // of the stored file, for the header cache
  std::string_view stem;
  std::int64_t sent;
  int flags;
  // Filled in by whoever publishes the group.
  bool stored = false;
  int error = 0;
  std::string name;
  std::uint32_t uid = 0;
};

std::shared_ptr<CMail> CMailCollection::Add(const std::string& source, int flags, std::string_view stem,
                                            bool notspam) {
  std::string message;
  const platform::ReadStatus read = platform::ReadWholeFile(source, message, kMaxReparsedMessage);
  if (read != platform::ReadStatus::kOk) {
    store_.Store().ReportError(static_cast<std::uint32_t>(read == platform::ReadStatus::kTooLarge ? EFBIG : errno),
                               "cannot read the message to store " + source);
    return nullptr;
  }
  return OpenStored(StoreMessage(message, flags, stem, notspam));
}

std::shared_ptr<CMail> CMailCollection::AddText(std::string_view text, int flags, std::string_view stem,
                                                bool notspam) {
  return OpenStored(StoreMessage(text, flags, stem, notspam));
}

bool CMailCollection::AppendText(std::string_view text, int flags, std::string_view stem, bool notspam) {
  return !StoreMessage(text, flags, stem, notspam).empty();
}

std::shared_ptr<CMail> CMailCollection::OpenStored(const std::string& name) const {
  if (name.empty()) return nullptr;
  std::unique_ptr<CMail> stored = CMail::Open(FilePath(name));
  return stored ? std::shared_ptr<CMail>(std::move(stored)) : nullptr;
}

std::string CMailCollection::StoreMessage(std::string_view message, int flags, std::string_view stem,
                                          bool notspam) {
  const std::size_t header_size = HeaderBlockSize(message);
  std::string header(message.substr(0, header_size));
  EditHeaderForStore(header, StoreEdits{notspam, store_.TraceAuthUser()});
  const std::string_view body = message.substr(header_size);

  MimeStructure structure = ParseMimeStructure(message);
  ShiftMimeStructure(structure, static_cast<std::ptrdiff_t>(header.size()) - static_cast<std::ptrdiff_t>(header_size));
  const std::string parser_line = MimeParserLine(structure, flags);

  NewMessageFile file(folder_);
  // The parser line, the header and the start of the body go in one write: a small
  // message costs one system call, a large one a call per block.
  std::string first = parser_line;
  first += header;
  // The header cache gets the new message's record at once, so no client ever has to open
  // its file for the envelope or the structure; the tree's offsets are those of the file.
  const MimePart tree = ParseMimeTree(std::string(first).append(body));
  first += body.substr(0, kCopyBlock);
  bool written = file.IsOpen() && file.Write(first);
  for (std::size_t at = std::min(kCopyBlock, body.size()); written && at < body.size(); at += kCopyBlock)
    written = file.Write(body.substr(at, kCopyBlock));
  if (!written) {
    store_.Store().ReportError(static_cast<std::uint32_t>(errno), "Error to write mail file, try later");
    return {};
  }
  if (static_cast<std::uint64_t>(file.Size()) < kMinMessageBytes) {
    store_.Store().ReportError(0, "too small email size, try later");
    return {};
  }
  // The slow part, writing the data through to disk, needs no lock: appends to one busy
  // folder overlap there and queue only for the UID and the name.
  if (!file.Sync()) {
    store_.Store().ReportError(static_cast<std::uint32_t>(errno), "Error to write mail file, try later");
    return {};
  }

  PendingAppend mine(file, header, tree, stem, SentDateOf(header, false), flags);
  WaitForPublishing(mine);
  if (!mine.stored) {
    store_.Store().ReportError(static_cast<std::uint32_t>(mine.error), "Error to write mail file, try later");
    return {};
  }
  return mine.name;
}

void CMailCollection::WaitForPublishing(PendingAppend& mine) {
  std::unique_lock lock(append_lock_);
  appends_.Commit(
      lock, mine,
      [this](std::vector<PendingAppend*>& group) {
        try {
          PublishGroup(group);
        } catch (...) {
          for (PendingAppend* append : group)
            if (!append->stored) append->error = ENOMEM;
        }
      },
      [] {});
}

void CMailCollection::PublishGroup(const std::vector<PendingAppend*>& group) {
  // UIDs must become visible in the order they are handed out, so taking them and
  // publishing the files under them happen in one turn of the lock.
  CSafeCSLocker guard(lock_, true, "MailCollection Add");
  // One open and lock of the record for the group's UIDs and, after the folder sync, its
  // counters.
  MbxStatusHold status{MbxStatusFile(folder_)};
  const std::uint32_t first = status.NextUIDs(static_cast<std::uint32_t>(group.size()));
  if (first == 0) {
    const int error = errno;
    for (PendingAppend* append : group) append->error = error;
    return;
  }
  std::vector<PendingAppend*> linked;
  for (std::size_t i = 0; i < group.size(); ++i) {
    PendingAppend& append = *group[i];
    append.uid = first + static_cast<std::uint32_t>(i);
    const std::string uid_text = std::string(".").append(std::to_string(append.uid));
    for (int attempt = 0;; ++attempt) {
      std::string name(append.stem);
      if (name.empty() && append.sent != 0) name = DatedStem(append.sent, attempt);
      if (name.empty()) name = UniqueStem(attempt);
      name += uid_text;
      const NewMessageFile::Publish result = append.file.LinkAs(FilePath(name));
      if (result == NewMessageFile::Publish::kDone) {
        append.name = std::move(name);
        linked.push_back(&append);
        break;
      }
      if (result == NewMessageFile::Publish::kTaken && append.stem.empty() && attempt + 1 < kNameAttempts) continue;
      append.error = result == NewMessageFile::Publish::kTaken ? EEXIST : errno;
      break;
    }
  }
  if (linked.empty()) return;
  if (!platform::SyncFolderShared(folder_)) {
    const int error = errno;
    for (PendingAppend* append : linked) {
      ::unlink(FilePath(append->name).c_str());
      append->error = error;
    }
    return;
  }

  std::uint32_t unseen = 0, size_kb = 0;
  for (const PendingAppend* append : linked) {
    unseen += (append->flags & kFlagSeen) ? 0 : 1;
    size_kb = std::min(size_kb + SizeInKb(append->file.Size()), kMaxMbxSizeKb);
  }
  const auto added = static_cast<std::uint32_t>(linked.size());
  status.Update([&](MbxStatus& s) {
    s.count += added;
    s.unseen = std::min(s.unseen + unseen, s.count);
    s.recent += added;
    s.size_kb = std::min(s.size_kb + size_kb, kMaxMbxSizeKb);
  });
  for (PendingAppend* append : linked) {
    append->stored = true;
    Published(*append);
  }
}

void CMailCollection::Published(const PendingAppend& append) {
  header_cache_.Put(append.name, static_cast<std::uint64_t>(append.file.Size()), append.tree);
  appended_.name = append.name;
  GetHeader(append.header, "Message-ID", appended_.message_id);
  GetHeader(append.header, "X-FMS-TRACKID", appended_.track_id);
  auto entry = std::make_unique<MailIndexEntry>();
  SetIndexText(entry->name, append.name);
  entry->uid = append.uid;
  entry->SetSize(static_cast<std::uint64_t>(append.file.Size()));
  if (!DateOfName(append.name, entry->date)) entry->date = append.sent;
  FillEntryText(*entry, append.header);
  entry->flags = static_cast<std::uint32_t>(std::max(append.flags, 0));
  entry->parsed = 1;
  const bool indexed = store_.IndexEnabled() && AppendIndexEntry(folder_, *entry);
  if (!loaded_) return;
  const bool uid_view_built = views_[static_cast<int>(SortKey::kUid)].built;
  Insert(std::move(entry));
  // A folder that grew past the threshold by appends alone has no index to append to:
  // written whole once now, so that the next start reads one file instead of every message.
  if (store_.IndexEnabled() && !indexed && master_.size() > kIndexThreshold) WriteIndexNow();
  if (!uid_view_built) return;
  char notice[64];
  std::snprintf(notice, sizeof notice, "* %zu EXISTS\r\n* 1 RECENT\r\n",
                views_[static_cast<int>(SortKey::kUid)].items.size());
  NotifyIdle(notice);
}

}  // namespace fm
