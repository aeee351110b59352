// The message commands of a selected folder: FETCH, STORE and SEARCH and their UID forms.
// Messages are numbered in UID order, afresh for every command. Long sets run in slices,
// one per worker turn, each slice's replies written before the next is made.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/svr_context.h"
#include "core/text_util.h"
#include "imap4/imap_arguments.h"
#include "imap4/imap_body_structure.h"
#include "imap4/imap_envelope.h"
#include "imap4/imap_fetch_items.h"
#include "imap4/imap_mime_tree.h"
#include "imap4/imap_search.h"
#include "imap4/imap_sequence_set.h"
#include "imap4/imap_session.h"
#include "mime/mail_dates.h"
#include "mime/stored_header.h"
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

constexpr int kSeen = 0x01;
constexpr std::uint32_t kNoDeleting = 0x800;
constexpr std::size_t kFetchSliceMessages = 100;
constexpr std::size_t kFetchSliceBytes = std::size_t{4} << 20;
constexpr std::size_t kStoreSlice = 50;

struct NamedFlag {
  std::string_view name;
  int bit;
};
// In the order the replies list them.
constexpr NamedFlag kFlagNames[] = {
    {"\\Seen", 0x01}, {"\\Flagged", 0x08}, {"\\Deleted", 0x20}, {"\\Answered", 0x02}, {"\\Draft", 0x40}};

std::string FlagList(int flags) {
  std::string list;
  for (const NamedFlag& flag : kFlagNames) {
    if ((flags & flag.bit) == 0) continue;
    if (!list.empty()) list += " ";
    list += flag.name;
  }
  return list;
}

int FlagBits(const std::vector<std::string>& names) {
  int bits = 0;
  for (const std::string& name : names)
    for (const NamedFlag& flag : kFlagNames)
      if (EqualsIgnoreCase(name, flag.name)) bits |= flag.bit;
  return bits;
}

void AppendLiteral(std::string& out, std::string_view data) {
  out.append("{").append(std::to_string(data.size())).append("}\r\n").append(data);
}

std::string_view Range(std::string_view text, std::size_t offset, std::size_t length) {
  if (offset >= text.size()) return {};
  return text.substr(offset, length);
}

// A section of the message itself, whose header ends at `header_size`: no part tree needed.
// Views into `text`, or into `scratch` for filtered header fields.
std::string_view TopSectionData(std::string_view text, std::size_t header_size, const FetchItem& item,
                                std::string& scratch) {
  switch (item.text) {
    case SectionText::kAll:
      return text;
    case SectionText::kHeader:
      return text.substr(0, header_size);
    case SectionText::kText:
      return text.substr(header_size);
    case SectionText::kHeaderFields:
    case SectionText::kHeaderFieldsNot:
      scratch = FilterHeaderFields(text.substr(0, header_size), item.fields,
                                   item.text == SectionText::kHeaderFieldsNot);
      return scratch;
    case SectionText::kMime:
      break;
  }
  return {};
}

// The bytes a BODY[section] names in the stored message `text`.
std::string_view SectionData(std::string_view text, const MimePart& root, const FetchItem& item,
                             std::string& scratch) {
  const MimePart* part = item.part.empty() ? &root : FindMimePart(root, item.part);
  if (part == nullptr) return {};
  // HEADER, TEXT and the header fields of a part address the message it encapsulates.
  const MimePart* message = item.part.empty() ? &root
                            : part->type == "message" && part->subtype == "rfc822" && !part->children.empty()
                                ? &part->children.front()
                                : nullptr;
  switch (item.text) {
    case SectionText::kAll:
      return item.part.empty() ? text : Range(text, part->body_offset, part->body_length);
    case SectionText::kMime:
      return Range(text, part->header_offset, part->header_length);
    case SectionText::kHeader:
      return message == nullptr ? std::string_view()
                                : Range(text, message->header_offset, message->header_length);
    case SectionText::kText:
      return message == nullptr ? std::string_view()
                                : Range(text, message->body_offset, message->body_length);
    case SectionText::kHeaderFields:
    case SectionText::kHeaderFieldsNot:
      if (message == nullptr) return {};
      scratch = FilterHeaderFields(Range(text, message->header_offset, message->header_length), item.fields,
                                   item.text == SectionText::kHeaderFieldsNot);
      return scratch;
  }
  return {};
}

// The messages of `folder` a set names, as (sequence number, index entry) in UID order.
std::vector<std::pair<std::uint32_t, MailIndexEntry>> Chosen(CMailCollection& folder,
                                                             const ImapSequenceSet& set, bool by_uid) {
  const int count = folder.get_Count(kUidOrder);
  MailIndexEntry entry;
  const std::uint32_t largest =
      by_uid ? (count > 0 && folder.get_Entry(count - 1, kUidOrder, entry) ? entry.uid : 0)
             : static_cast<std::uint32_t>(count);
  std::vector<std::pair<std::uint32_t, MailIndexEntry>> chosen;
  for (int index = 0; index < count && folder.get_Entry(index, kUidOrder, entry); ++index) {
    const auto sequence = static_cast<std::uint32_t>(index + 1);
    if (set.Contains(by_uid ? entry.uid : sequence, largest)) chosen.emplace_back(sequence, entry);
  }
  return chosen;
}

std::vector<std::string> ArgumentTexts(const ImapCommand& command, std::size_t from) {
  std::vector<std::string> texts;
  for (std::size_t index = from; index < command.arguments.size(); ++index) {
    const ImapArgument& argument = command.arguments[index];
    // A literal stands for a string: quoted, the parsers read it back as one.
    texts.push_back(argument.literal ? "\"" + argument.text + "\"" : argument.text);
  }
  return texts;
}

}  // namespace

// ---- FETCH -------------------------------------------------------------------------------------

void CIoImap4D::Fetch(const ImapCommand& command, bool by_uid) {
  const std::size_t first = by_uid ? 1 : 0;
  if (command.arguments.size() < first + 2) return Refuse("NO FETCH failure: arguments invalid");
  const std::optional<ImapSequenceSet> set = ImapSequenceSet::Parse(command.arguments[first].text);
  std::optional<std::vector<FetchItem>> items = ParseFetchItems(ArgumentTexts(command, first + 1), by_uid);
  if (!set || !items) return Refuse("NO FETCH failure: arguments invalid");
  CMailCollection& folder = selected_->get_Items();
  folder.Init(true, false);  // the flags of every message
  job_ = std::make_unique<MessageJob>();
  job_->messages = Chosen(folder, *set, by_uid);
  job_->by_uid = by_uid;
  job_->items = std::move(*items);
  FetchSlice();
}

void CIoImap4D::FetchSlice() {
  CMailCollection& folder = selected_->get_Items();
  std::size_t done = 0;
  for (;
       job_->next < job_->messages.size() && done < kFetchSliceMessages && pending_.size() < kFetchSliceBytes;
       ++job_->next, ++done) {
    const auto& [sequence, entry] = job_->messages[job_->next];
    FetchOne(folder, sequence, entry);
  }
  if (job_->next < job_->messages.size()) {
    more_ = [this] { FetchSlice(); };
    return;
  }
  job_.reset();
  Tagged("OK FETCH completed");
}

void CIoImap4D::FetchOne(CMailCollection& folder, std::uint32_t sequence, const MailIndexEntry& entry) {
  const std::vector<FetchItem>& items = job_->items;
  auto wants = [&](std::initializer_list<FetchItemKind> kinds) {
    return std::any_of(items.begin(), items.end(), [&](const FetchItem& item) {
      return std::find(kinds.begin(), kinds.end(), item.kind) != kinds.end();
    });
  };
  const bool needs_text = wants({FetchItemKind::kBody, FetchItemKind::kBodyStructure, FetchItemKind::kRfc822,
                                 FetchItemKind::kRfc822Text, FetchItemKind::kSection});
  const bool needs_header = wants({FetchItemKind::kEnvelope, FetchItemKind::kRfc822Header});
  int flags = static_cast<int>(entry.flags);
  const bool sets_seen =
      !read_only_ && (flags & kSeen) == 0 && std::any_of(items.begin(), items.end(), FetchSetsSeen);

  // The file is read once, whole when a body is wanted, else its header only; a message
  // whose file went meanwhile is left out of the answer.
  std::string text;
  std::shared_ptr<CMail> mail;
  if (needs_text) {
    const std::string path = folder.Path() + "/" + std::string(entry.Name()) + ".eml";
    if (platform::ReadWholeFile(path, text) != platform::ReadStatus::kOk) return;
  } else if (needs_header || sets_seen) {
    if (!(mail = folder.get_Item(entry.Name()))) return;
  }
  const std::string_view header = needs_text ? std::string_view(text).substr(0, HeaderBlockSize(text))
                                  : mail     ? std::string_view(mail->get_Header())
                                             : std::string_view();
  if (sets_seen && (mail || (mail = folder.get_Item(entry.Name())))) {
    flags |= kSeen;
    WriteMessageFlags(*mail, flags, Context().MailStore()->Flags());
    folder.UpdateFlags(entry.Name(), flags, true);
    selected_->MarkSeen();
  }
  std::optional<MimePart> tree;  // the part tree, worked out only for part numbers and structures
  auto structure = [&]() -> const MimePart& {
    if (!tree) tree = ParseMimeTree(text);
    return *tree;
  };

  // Written straight into the replies: a message's bytes are copied once, from the file's
  // text into the reply.
  std::string& out = pending_;
  const std::size_t start = out.size();
  out.append("* ").append(std::to_string(sequence)).append(" FETCH (");
  bool flags_listed = false;
  for (const FetchItem& item : items) {
    if (out.back() != '(') out += " ";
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
        out += ImapEnvelope(header);
        break;
      case FetchItemKind::kBodyStructure:
      case FetchItemKind::kBody:
        out += ImapBodyStructure(text, structure(), item.kind == FetchItemKind::kBodyStructure);
        break;
      case FetchItemKind::kRfc822:
        AppendLiteral(out, text);
        break;
      case FetchItemKind::kRfc822Header:
        AppendLiteral(out, header);
        break;
      case FetchItemKind::kRfc822Text:
        AppendLiteral(out, std::string_view(text).substr(header.size()));
        break;
      case FetchItemKind::kSection: {
        std::string scratch;
        std::string_view data = item.part.empty() ? TopSectionData(text, header.size(), item, scratch)
                                                  : SectionData(text, structure(), item, scratch);
        if (item.partial_start) data = Range(data, *item.partial_start, item.partial_count);
        AppendLiteral(out, data);
        break;
      }
    }
  }
  // A flag the fetch changed is told to the client with it (RFC 3501 section 6.4.5).
  if (sets_seen && !flags_listed) out.append(" FLAGS (").append(FlagList(flags)).append(")");
  out += ")\r\n";
  transcript_.DataSent(out.size() - start);
}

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
    return Refuse("NO STORE failure: user does not have permission to store Deleted flag");
  if (read_only_) return Refuse("NO STORE failure: mailbox is read-only");

  CMailCollection& folder = selected_->get_Items();
  folder.Init(true, false);
  job_ = std::make_unique<MessageJob>();
  job_->messages = Chosen(folder, *set, by_uid);
  job_->by_uid = by_uid;
  job_->mode = mode;
  job_->flags = flags;
  job_->silent = silent;
  StoreSlice();
}

void CIoImap4D::StoreSlice() {
  CMailCollection& folder = selected_->get_Items();
  CMailFlags& overlay = Context().MailStore()->Flags();
  const std::size_t end = std::min(job_->messages.size(), job_->next + kStoreSlice);
  int newly_seen = 0;  // the folder's unseen counter is updated once per slice
  for (; job_->next < end; ++job_->next) {
    const auto& [sequence, entry] = job_->messages[job_->next];
    const std::shared_ptr<CMail> mail = folder.get_Item(entry.Name());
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
      folder.UpdateFlags(entry.Name(), wanted, false);
      if ((current & kSeen) != (wanted & kSeen)) newly_seen += (wanted & kSeen) ? 1 : -1;
    }
    if (job_->silent) continue;
    std::string line = "* " + std::to_string(sequence) + " FETCH (FLAGS (" + FlagList(wanted) + ")";
    if (job_->by_uid) line.append(" UID ").append(std::to_string(entry.uid));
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
  MailIndexEntry entry;
  SearchContext context;
  context.largest_sequence = static_cast<std::uint32_t>(count);
  context.largest_uid = count > 0 && folder.get_Entry(count - 1, kUidOrder, entry) ? entry.uid : 0;
  context.drafts_folder = EqualsIgnoreCase(selected_->get_Name(), "Drafts");

  std::string found = "* SEARCH";
  for (int index = 0; index < count && folder.get_Entry(index, kUidOrder, entry); ++index) {
    std::shared_ptr<CMail> mail;
    std::optional<std::string> text;
    auto opened = [&]() -> CMail* {
      if (!mail) mail = folder.get_Item(entry.Name());
      return mail.get();
    };
    SearchMessage message;
    message.sequence = static_cast<std::uint32_t>(index + 1);
    message.uid = entry.uid;
    message.flags = static_cast<int>(entry.flags);
    message.size = entry.Size();
    message.internal_date = entry.date;
    // The index keeps the decoded subject; whole (not cut to the field's size), it answers
    // SUBJECT without the file.
    if (const std::string_view subject(entry.subject);
        entry.parsed != 0 && !subject.empty() && subject.size() + 4 <= kIndexTextMax &&
        subject.find_first_of("\r\n") == std::string_view::npos)
      message.subject = subject;
    message.header = [&]() -> std::string_view {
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
  Data(found + "\r\n");
  Tagged("OK SEARCH completed.");
}

}  // namespace fm
