// FETCH and UID FETCH. Messages are numbered in UID order, afresh for every command; long
// sets run in slices, one per worker turn, each slice's replies written before the next is
// made. What describes a message (ENVELOPE, BODYSTRUCTURE, part layout, the common header
// fields) comes from the folder's header cache; message bytes come from the file: a small
// message is read whole once, a large one is sent in blocks as the client takes them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "core/svr_context.h"
#include "imap4/imap_body_structure.h"
#include "imap4/imap_envelope.h"
#include "imap4/imap_fetch_items.h"
#include "imap4/imap_message_sets.h"
#include "imap4/imap_sequence_set.h"
#include "imap4/imap_session.h"
#include "mime/mail_dates.h"
#include "mime/mime_tree.h"
#include "mime/part_fields.h"
#include "mime/stored_header.h"
#include "platform/file_util.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"
#include "store/mbx.h"

namespace fm {
namespace {

constexpr std::size_t kFetchSliceMessages = 100;
// Replies made per worker turn before they are written: bounds the memory a session holds
// for its client however much it asked for.
constexpr std::size_t kFetchSliceBytes = std::size_t{1} << 20;
// A message up to this size is read whole; a larger one is sent from its file in blocks.
constexpr std::uint64_t kWholeMessageBytes = std::uint64_t{1} << 20;
constexpr std::size_t kStreamBlock = 256 * 1024;

// A section's data: a byte range of the stored file, or a text made from it.
struct SectionData {
  std::uint64_t offset = 0, length = 0;
  std::optional<std::string> text;
};

SectionData FileRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  if (offset >= size) return {};
  return {offset, std::min(length, size - offset), std::nullopt};
}

SectionData Text(std::string text) { return {0, 0, std::move(text)}; }

// Cuts `data` to the partial <start.count> of `item`.
void ApplyPartial(const FetchItem& item, SectionData& data) {
  if (!item.partial_start) return;
  const std::uint64_t start = *item.partial_start;
  if (data.text) {
    *data.text = start >= data.text->size() ? std::string() : data.text->substr(start, item.partial_count);
    return;
  }
  data.offset = start >= data.length ? data.offset + data.length : data.offset + start;
  data.length = start >= data.length ? 0 : std::min(item.partial_count, data.length - start);
}

void AppendLiteral(std::string& out, std::string_view data) {
  out.append("{").append(std::to_string(data.size())).append("}\r\n").append(data);
}

// Whether `item` sends bytes of the message file beyond its header.
bool NeedsMessageBytes(const FetchItem& item) {
  return item.kind == FetchItemKind::kRfc822 || item.kind == FetchItemKind::kRfc822Text ||
         (item.kind == FetchItemKind::kSection &&
          (!item.part.empty() || item.text == SectionText::kAll || item.text == SectionText::kText));
}

// Whether `item` is answered from the message's MIME tree and its kept fields.
bool NeedsStructure(const FetchItem& item) {
  return item.kind == FetchItemKind::kEnvelope || item.kind == FetchItemKind::kBody ||
         item.kind == FetchItemKind::kBodyStructure ||
         (item.kind == FetchItemKind::kSection && (!item.part.empty() || item.text == SectionText::kHeaderFields));
}

bool NamesOnlyKeptFields(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(),
                     [](const std::string& name) { return KeepsEveryField(name, PartKind::kMessage); });
}

// Reads the stored message: whole when it is small, else only as its sections are sent.
class MessageFile {
 public:
  // `fd`, when valid, is the file opened already.
  bool Open(const std::string& path, platform::UniqueFd fd) {
    fd_ = fd ? std::move(fd) : platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd_ || ::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size_ = static_cast<std::uint64_t>(info.st_size);
    return true;
  }
  bool ReadWhole() {
    whole_ = true;
    return platform::ReadAt(fd_.get(), 0, static_cast<std::size_t>(size_), text_) && text_.size() == size_;
  }
  bool IsWhole() const { return whole_; }
  std::string_view Text() const { return text_; }
  std::uint64_t Size() const { return size_; }
  std::string Read(std::uint64_t offset, std::uint64_t length) const {
    if (whole_) return std::string(std::string_view(text_).substr(offset, length));
    std::string bytes;
    platform::ReadAt(fd_.get(), offset, static_cast<std::size_t>(length), bytes);
    return bytes;
  }
  platform::UniqueFd TakeFd() { return std::move(fd_); }
  int Fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  bool whole_ = false;
  std::string text_;
};

// The data BODY[section] names: for a section of the message itself `header` is its header
// block (the stored file's, whose first line is "X-Mime-Parser"); for a part number `root`
// is the message's tree.
SectionData SectionOf(const FetchItem& item, const MessageFile& file, std::string_view header,
                      const MimePart* root) {
  const std::uint64_t size = file.Size();
  if (item.part.empty()) {
    switch (item.text) {
      case SectionText::kAll:
        return FileRange(0, size, size);
      case SectionText::kHeader:
        return Text(std::string(header));
      case SectionText::kText:
        return FileRange(header.size(), size - std::min<std::uint64_t>(size, header.size()), size);
      case SectionText::kHeaderFields:
      case SectionText::kHeaderFieldsNot:
        return Text(FilterHeaderFields(header, item.fields, item.text == SectionText::kHeaderFieldsNot));
      case SectionText::kMime:
        break;
    }
    return {};
  }
  const MimePart* part = root == nullptr ? nullptr : FindMimePart(*root, item.part);
  if (part == nullptr) return {};
  // HEADER, TEXT and the header fields of a part address the message it encapsulates.
  const MimePart* message = part->type == "message" && part->subtype == "rfc822" && !part->children.empty()
                                ? &part->children.front()
                                : nullptr;
  switch (item.text) {
    case SectionText::kAll:
      return FileRange(part->body_offset, part->body_length, size);
    case SectionText::kMime:
      return FileRange(part->header_offset, part->header_length, size);
    case SectionText::kHeader:
      return message == nullptr ? SectionData()
                                : FileRange(message->header_offset, message->header_length, size);
    case SectionText::kText:
      return message == nullptr ? SectionData() : FileRange(message->body_offset, message->body_length, size);
    case SectionText::kHeaderFields:
    case SectionText::kHeaderFieldsNot:
      if (message == nullptr) return {};
      return Text(FilterHeaderFields(file.Read(message->header_offset, message->header_length), item.fields,
                                     item.text == SectionText::kHeaderFieldsNot));
  }
  return {};
}

}  // namespace

void CIoImap4D::Fetch(const ImapCommand& command, bool by_uid) {
  const std::size_t first = by_uid ? 1 : 0;
  if (command.arguments.size() < first + 2) return Refuse("NO FETCH failure: arguments invalid");
  const std::optional<ImapSequenceSet> set = ImapSequenceSet::Parse(command.arguments[first].text);
  std::optional<std::vector<FetchItem>> items = ParseFetchItems(ArgumentTexts(command, first + 1), by_uid);
  if (!set || !items) return Refuse("NO FETCH failure: arguments invalid");
  CMailCollection& folder = selected_->get_Items();
  folder.Init(true, false);  // the flags of every message
  job_ = std::make_unique<MessageJob>();
  job_->messages = ChooseMessages(folder, *set, by_uid);
  job_->by_uid = by_uid;
  job_->items = std::move(*items);
  FetchSlice();
}

void CIoImap4D::FetchSlice() {
  CMailCollection& folder = selected_->get_Items();
  if (PumpStream() && job_->next < job_->messages.size()) {
    // The slice's entries in one lock, and its trees from the header cache in a few reads.
    std::vector<std::optional<MailIndexEntry>> entries;
    job_->messages.Resolve(folder, job_->next, kFetchSliceMessages, entries);
    const bool sends_files = std::any_of(job_->items.begin(), job_->items.end(), NeedsMessageBytes);
    if (sends_files) {
      // As many as a slice's worth of replies holds, going by their sizes in the index.
      std::uint64_t bytes = 0;
      std::size_t take = 0;
      for (; take < entries.size() && (take == 0 || pending_.size() + bytes < kFetchSliceBytes); ++take)
        if (entries[take]) bytes += entries[take]->Size();
      entries.resize(take);
    }
    std::vector<std::optional<MimePart>> trees(entries.size());
    if (std::any_of(job_->items.begin(), job_->items.end(), NeedsStructure)) {
      std::vector<const MailIndexEntry*> present;
      for (const auto& entry : entries)
        if (entry) present.push_back(&*entry);
      std::vector<std::optional<MimePart>> found = folder.get_Structures(present);
      for (std::size_t i = 0, k = 0; i < entries.size(); ++i)
        if (entries[i]) trees[i] = std::move(found[k++]);
    }
    // The files the slice sends are opened first and the kernel told to read them, so
    // that after a restart the disk reads them together rather than one after another.
    std::vector<platform::UniqueFd> files(entries.size());
    if (sends_files) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        const std::string path = folder.Path() + "/" + std::string(entries[i]->Name()) + ".eml";
        files[i] = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (files[i] && entries[i]->Size() <= kWholeMessageBytes)
          ::posix_fadvise(files[i].get(), 0, 0, POSIX_FADV_WILLNEED);
      }
    }
    for (std::size_t i = 0; i < entries.size() && pending_.size() < kFetchSliceBytes && job_; ++i) {
      const std::uint32_t sequence = job_->messages.positions[job_->next] + 1;
      ++job_->next;
      // A message that left the folder since the command came is left out of the answer.
      if (entries[i]) FetchOne(folder, sequence, *entries[i], std::move(trees[i]), std::move(files[i]));
      if (job_ && !PumpStream()) break;  // the rest of a large literal goes out first
    }
  }
  if (!job_) return;  // the message shrank while it was sent: the connection closes
  if (!job_->stream.empty() || job_->next < job_->messages.size()) {
    more_ = [this] { FetchSlice(); };
    return;
  }
  job_.reset();
  Tagged("OK FETCH completed");
}

bool CIoImap4D::PumpStream() {
  auto& stream = job_->stream;
  std::string block;
  while (!stream.empty() && pending_.size() < kFetchSliceBytes) {
    StreamPiece& piece = stream.front();
    if (piece.length == 0) {
      pending_ += piece.text;
      transcript_.DataSent(piece.text.size());
      stream.pop_front();
      continue;
    }
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.length, kStreamBlock));
    if (!platform::ReadAt(job_->stream_file.get(), piece.offset, wanted, block) || block.size() != wanted) {
      // The literal's size is promised already; a file cut short behind the store's back
      // leaves no honest way to finish the response but to end the connection.
      close_after_flush_ = true;
      job_.reset();
      return false;
    }
    pending_ += block;
    transcript_.DataSent(block.size());
    piece.offset += wanted;
    piece.length -= wanted;
    if (piece.length == 0) stream.pop_front();
  }
  return stream.empty();
}

void CIoImap4D::FetchOne(CMailCollection& folder, std::uint32_t sequence, const MailIndexEntry& entry,
                         std::optional<MimePart> tree, platform::UniqueFd opened) {
  const std::vector<FetchItem>& items = job_->items;
  int flags = static_cast<int>(entry.flags);
  const bool sets_seen =
      !read_only_ && (flags & kFlagSeen) == 0 && std::any_of(items.begin(), items.end(), FetchSetsSeen);
  if (sets_seen) flags |= kFlagSeen;

  // The file is opened only for items that send its bytes, and read whole only when small;
  // a message whose file went meanwhile is left out of the answer.
  MessageFile file;
  if (std::any_of(items.begin(), items.end(), NeedsMessageBytes) &&
      (!file.Open(folder.Path() + "/" + std::string(entry.Name()) + ".eml", std::move(opened)) ||
       (file.Size() <= kWholeMessageBytes && !file.ReadWhole())))
    return;
  bool gone = false;
  std::shared_ptr<CMail> mail;
  auto header = [&]() -> std::string_view {
    if (file.IsWhole()) return file.Text().substr(0, HeaderBlockSize(file.Text()));
    if (!mail && !(mail = folder.get_Item(entry.Name()))) gone = true;
    return mail ? std::string_view(mail->get_Header()) : std::string_view();
  };
  auto structure = [&]() -> const MimePart& {
    if (!tree) tree = folder.get_Structure(entry, file.IsWhole() ? file.Text() : std::string_view());
    if (!tree) {
      gone = true;
      tree.emplace();
    }
    return *tree;
  };

  // The response as text, with the large literals left in the file until they are sent.
  std::deque<StreamPiece> pieces;
  std::string out = "* " + std::to_string(sequence) + " FETCH (";
  auto literal = [&](SectionData data) {
    if (data.text) return AppendLiteral(out, *data.text);
    if (file.IsWhole()) return AppendLiteral(out, file.Text().substr(data.offset, data.length));
    out.append("{").append(std::to_string(data.length)).append("}\r\n");
    pieces.push_back(StreamPiece{std::exchange(out, std::string()), 0, 0});
    pieces.push_back(StreamPiece{std::string(), data.offset, data.length});
  };
  bool flags_listed = false;
  for (const FetchItem& item : items) {
    if (out.empty() || out.back() != '(') out += " ";
    out += item.label;
    out += " ";
    switch (item.kind) {
      case FetchItemKind::kUid:
        out += std::to_string(entry.uid);
        break;
      case FetchItemKind::kFlags:
        out.append("(").append(FlagList(flags)).append(")");
        flags_listed = true;
        break;
      case FetchItemKind::kInternalDate:
        out.append("\"").append(FormatImapDate(entry.date)).append("\"");
        break;
      case FetchItemKind::kSize:
        out += std::to_string(entry.Size());
        break;
      case FetchItemKind::kEnvelope:
        out += ImapEnvelope(structure().fields);
        break;
      case FetchItemKind::kBodyStructure:
      case FetchItemKind::kBody:
        out += ImapBodyStructure(structure(), item.kind == FetchItemKind::kBodyStructure);
        break;
      case FetchItemKind::kRfc822:
        literal(FileRange(0, file.Size(), file.Size()));
        break;
      case FetchItemKind::kRfc822Header:
        literal(Text(std::string(header())));
        break;
      case FetchItemKind::kRfc822Text: {
        const std::uint64_t header_size = header().size();
        literal(FileRange(header_size, file.Size() - std::min(header_size, file.Size()), file.Size()));
        break;
      }
      case FetchItemKind::kSection: {
        SectionData data;
        // The fields clients list messages by come from the cache; a message that is all
        // header (no empty line) is left to its file, whose last line may lack its break.
        if (item.part.empty() && item.text == SectionText::kHeaderFields &&
            NamesOnlyKeptFields(item.fields) && structure().body_length != 0)
          data = Text(FilterHeaderFields(structure().fields, item.fields, false));
        else
          data = item.part.empty() ? SectionOf(item, file, header(), nullptr)
                                   : SectionOf(item, file, {}, &structure());
        ApplyPartial(item, data);
        literal(std::move(data));
        break;
      }
    }
    if (gone) return;
  }
  if (sets_seen) {
    if (!mail && !(mail = folder.get_Item(entry.Name()))) return;
    folder.MarkSeen(*mail, entry.Name(), flags, true);
    // A flag the fetch changed is told to the client with it (RFC 3501 section 6.4.5).
    if (!flags_listed) out.append(" FLAGS (").append(FlagList(flags)).append(")");
  }
  out += ")\r\n";
  if (pieces.empty()) {
    pending_ += out;
    transcript_.DataSent(out.size());
    return;
  }
  pieces.push_back(StreamPiece{std::move(out), 0, 0});
  job_->stream = std::move(pieces);
  job_->stream_file = file.TakeFd();
}

}  // namespace fm
