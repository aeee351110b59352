// STORE and SEARCH of a selected folder and their UID forms. Messages are numbered in UID
// order, afresh for every command. Long STORE sets run in slices, one per worker turn.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/svr_context.h"
#include "core/text_util.h"
#include "imap4/imap_arguments.h"
#include "imap4/imap_message_sets.h"
#include "imap4/imap_search.h"
#include "imap4/imap_sequence_set.h"
#include "imap4/imap_session.h"
#include "mime/mime_tree.h"
#include "mime/part_fields.h"
#include "platform/file_util.h"
#include "platform/unique_fd.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_flags.h"
#include "store/mail_index.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::uint32_t kNoDeleting = 0x800;
constexpr std::size_t kStoreSlice = 50;
// What a flag change reads of a message file: its first page, which holds the flags.
constexpr off_t kFlagPage = 4096;

}  // namespace

// ---- STORE -------------------------------------------------------------------------------------

void CIoImap4D::Store(const ImapCommand& command, bool by_uid) {
  const std::size_t first = by_uid ? 1 : 0;
  if (command.arguments.size() < first + 3) return Refuse("NO STORE failure: arguments invalid");
  const std::optional<ImapSequenceSet> set = ImapSequenceSet::Parse(command.arguments[first].text);
  std::string item = command.arguments[first + 1].text;
  for (char& c : item)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  const bool silent = item.ends_with(".SILENT");
  if (silent) item.resize(item.size() - 7);
  const char mode = item == "+FLAGS" ? '+' : item == "-FLAGS" ? '-' : '=';
  if (!set || (mode == '=' && item != "FLAGS")) return Refuse("NO STORE failure: arguments invalid");
  std::vector<std::string> names;
  const std::vector<std::string> texts = ArgumentTexts(command, first + 2);
  if (texts.size() == 1 && texts[0].starts_with('(')) {
    names = SplitImapList(texts[0]);
  } else {
    names = texts;
  }
  const int flags = FlagBits(names);
  if ((flags & kFlagDeleted) != 0 && mode != '-' && (user_->get_Flags() & kNoDeleting) != 0)
    return Refuse("NO [NOPERM] STORE failure: user does not have permission to store Deleted flag");
  if (read_only_) return Refuse("NO STORE failure: mailbox is read-only");

  CMailCollection& folder = selected_->get_Items();
  folder.Init(true, false);
  job_ = std::make_unique<MessageJob>();
  job_->messages = ChooseMessages(folder, *set, by_uid);
  job_->by_uid = by_uid;
  job_->mode = mode;
  job_->flags = flags;
  job_->silent = silent;
  StoreSlice();
}

void CIoImap4D::StoreSlice() {
  CMailCollection& folder = selected_->get_Items();
  CMailFlags& overlay = Context().MailStore()->Flags();
  std::vector<std::optional<MailIndexEntry>> entries;
  job_->messages.Resolve(folder, job_->next, kStoreSlice, entries);
  // The slice's files are opened first and the kernel asked for the page with their flags,
  // so that after a restart the disk reads them together rather than one after another.
  std::vector<std::string> paths(entries.size());
  std::vector<platform::UniqueFd> files(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) continue;
    paths[i] = folder.Path() + "/" + std::string(entries[i]->Name()) + ".eml";
    files[i] = platform::UniqueFd(::open(paths[i].c_str(), O_RDWR | O_CLOEXEC));
    if (files[i]) ::posix_fadvise(files[i].get(), 0, kFlagPage, POSIX_FADV_WILLNEED);
  }
  int newly_seen = 0;  // the folder's unseen counter is updated once per slice
  for (std::size_t i = 0; i < entries.size(); ++i, ++job_->next) {
    const std::uint32_t sequence = job_->messages.positions[job_->next] + 1;
    std::shared_ptr<CMail> mail;
    if (files[i])
      mail = CMail::OpenForFlags(std::move(paths[i]), std::move(files[i]));
    // A file that could not be opened: the folder drops it when it is gone.
    if (!mail && entries[i]) mail = folder.get_Item(entries[i]->Name());
    if (!mail) {
      Data("* " + std::to_string(sequence) + " STORE failure: message doesn't existed\r\n");
      continue;
    }
    const int current = std::max(ReadMessageFlags(*mail, overlay), 0);
    const int wanted = job_->mode == '+'   ? current | job_->flags
                       : job_->mode == '-' ? current & ~job_->flags
                                           : (current & ~0x6B) | job_->flags;
    if (wanted != current) {
      WriteMessageFlags(*mail, wanted, overlay, false);  // synced together at the end
      folder.UpdateFlags(entries[i]->Name(), wanted, false);
      if ((current & kFlagSeen) != (wanted & kFlagSeen)) newly_seen += (wanted & kFlagSeen) ? 1 : -1;
    }
    if (job_->silent) continue;
    std::string line = "* " + std::to_string(sequence) + " FETCH (FLAGS (" + FlagList(wanted) + ")";
    if (job_->by_uid) line.append(" UID ").append(std::to_string(entries[i]->uid));
    line += ")\r\n";
    Data(line);
  }
  if (newly_seen > 0) selected_->SubCounts(0, newly_seen, 0, 0);
  if (newly_seen < 0) selected_->AddCounts(0, -newly_seen, 0, 0);
  if (job_->next < job_->messages.size()) {
    more_ = [this] { StoreSlice(); };
    return;
  }
  job_.reset();
  folder.DumpIndexEx();
  // One sync for every flag written, instead of one per message.
  if (const platform::UniqueFd directory(open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      directory)
    syncfs(directory.get());
  Tagged("OK STORE completed");
}

// ---- SEARCH ------------------------------------------------------------------------------------

void CIoImap4D::Search(const ImapCommand& command, bool by_uid) {
  const std::optional<ImapSearch> search = ImapSearch::Parse(ArgumentTexts(command, by_uid ? 1 : 0));
  if (!search) return Refuse("NO SEARCH failure: invalid arguments.");
  CMailCollection& folder = selected_->get_Items();
  folder.Init(true, false);
  const int count = folder.get_Count(kUidOrder);
  MailIndexEntry last;
  SearchContext context;
  context.largest_sequence = static_cast<std::uint32_t>(count);
  context.largest_uid = count > 0 && folder.get_Entry(count - 1, kUidOrder, last) ? last.uid : 0;
  context.drafts_folder = EqualsIgnoreCase(selected_->get_Name(), "Drafts");

  // Criteria that read only the fields the header cache keeps never open a message file;
  // the cache is read for a page of messages at a time, when the first of them needs it.
  const bool fields_serve = search->ReadsOnlyFields(
      [](std::string_view name) { return KeepsEveryField(name, PartKind::kMessage); });
  constexpr std::size_t kPage = 512;
  std::vector<MailIndexEntry> page;
  std::vector<std::optional<MimePart>> trees;
  std::string found = "* SEARCH";
  for (std::size_t first = 0; first < static_cast<std::size_t>(count); first += kPage) {
    const std::size_t got = folder.get_Entries(static_cast<int>(first), kPage, kUidOrder, page);
    trees.clear();
    for (std::size_t i = 0; i < got; ++i) {
      const MailIndexEntry& entry = page[i];
      std::shared_ptr<CMail> mail;
      std::optional<std::string> text;
      auto opened = [&]() -> CMail* {
        if (!mail) mail = folder.get_Item(entry.Name());
        return mail.get();
      };
      SearchMessage message;
      message.sequence = static_cast<std::uint32_t>(first + i + 1);
      message.uid = entry.uid;
      message.flags = static_cast<int>(entry.flags);
      message.size = entry.Size();
      message.internal_date = entry.date;
      // The index keeps the decoded subject; whole (not cut to the field's size), it answers
      // SUBJECT without the file.
      if (const std::string_view subject(entry.subject);
          entry.parsed != 0 && !subject.empty() && subject.size() + 4 <= kIndexTextMax &&
          subject.find('\n') == std::string_view::npos && subject.find('\r') == std::string_view::npos)
        message.subject = subject;
      message.header = [&]() -> std::string_view {
        if (fields_serve) {
          if (trees.empty()) {
            std::vector<const MailIndexEntry*> entries;
            for (std::size_t k = 0; k < got; ++k) entries.push_back(&page[k]);
            trees = folder.get_Structures(entries);
          }
          return trees[i] ? std::string_view(trees[i]->fields) : std::string_view();
        }
        const CMail* mail_file = opened();
        return mail_file == nullptr ? std::string_view() : std::string_view(mail_file->get_Header());
      };
      message.message = [&]() -> std::string_view {
        if (!text) {
          text.emplace();
          if (const CMail* mail_file = opened();
              mail_file == nullptr ||
              platform::ReadWholeFile(mail_file->get_Path(), *text) != platform::ReadStatus::kOk)
            text->clear();
        }
        return *text;
      };
      if (search->Matches(message, context))
        found.append(" ").append(std::to_string(by_uid ? entry.uid : message.sequence));
    }
    if (got < kPage) break;
  }
  Data(found + "\r\n");
  Tagged("OK SEARCH completed.");
}

}  // namespace fm
