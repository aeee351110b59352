/*
 * Keeps the in-memory listing of one mail folder: an entry for each of its "*.eml" files, taken
 * from a saved index when that still matches the folder, or else built by listing the folder and
 * opening every file, with the header texts and flags read only when a load asks to parse. master_
 * owns the entries, while the lazily built views per sort key, the name map and the
 * UID-to-position map hold pointers into it; each has a valid or sorted mark and is rebuilt on
 * demand, and Insert and Drop keep them in step. Reading and changing methods take lock_ and load
 * the folder first. Changes set index_dirty_, and WriteIndexNow (also run by the destructor)
 * writes the index or deletes it. Removals and renumbering also update the folder's status counts,
 * and removals send EXPUNGE notices to idle sessions.
 */
#include "store/mail_collection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "mime/mime_structure.h"
#include "mime/mime_tree.h"
#include "mime/stored_header.h"
#include "platform/file_util.h"
#include "platform/time_format.h"
#include "store/mail.h"
#include "store/mail_entry_fields.h"
#include "store/mail_flags.h"
#include "store/mail_store.h"
#include "store/mbx_status.h"
#include "store/message_names.h"
#include "store/new_message_file.h"
#include "store/remover.h"
#include "store/store.h"

namespace fm {
namespace {

// The field that AddParserLine strips from a header before it puts a fresh parser line in front.
constexpr std::string_view kParserField = "X-Mime-Parser";
// Names longer than this are not the server's own and are left out of the folder.
constexpr std::size_t kMaxListedName = 32;
// Entries that may fail to parse before a loaded index is distrusted and the folder listed.
constexpr int kMaxParseFailures = 3;

// Seconds since 1970, used as the created stamp and as the date for entries that have none.
std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Formats one number into a 64-byte buffer; snprintf truncates any longer text. Used for the "* n
// EXPUNGE" notices.
std::string Notice(const char* format, std::size_t number) {
  char text[64];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

// Entries whose type is DT_UNKNOWN are kept, because some file systems do not fill d_type;
// BuildEntry's stat then rejects anything that is not a regular file. A bare suffix name is
// rejected because the name must be longer than the suffix.
bool IsMessageFile(const dirent& item) {
  const std::string_view name = item.d_name;
  return name.size() > kMessageSuffix.size() && name.ends_with(kMessageSuffix) && name[0] != '.' &&
         (item.d_type == DT_REG || item.d_type == DT_UNKNOWN);
}

// Names of the "*.eml" files in `folder`, without the suffix. Reads only the directory.
std::vector<std::string> ListMessageNames(const std::string& folder) {
  // Names come in readdir order, unsorted. A folder that cannot be opened yields an empty list.
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* item = ::readdir(dir)) {
    if (!IsMessageFile(*item)) continue;
    const std::string_view name = item->d_name;
    names.emplace_back(name.substr(0, name.size() - kMessageSuffix.size()));
  }
  ::closedir(dir);
  return names;
}

// Uses the same filter as ListMessageNames, so IndexMatchesFolder compares like with like. Returns
// 0 for a folder that cannot be opened.
std::size_t CountMessageFiles(const std::string& folder) {
  std::size_t count = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* item = ::readdir(dir)) count += IsMessageFile(*item) ? 1 : 0;
  ::closedir(dir);
  return count;
}

// Puts an "X-Mime-Parser" line in front of a message file that has none (a file copied in
// by hand or by an older tool), replacing the file as a whole so that a crash leaves either
// version. False when the file cannot be read or replaced.
bool AddParserLine(const std::string& path) {
  // The limit means a file larger than kMaxReparsedMessage is not read, and it is reported as a
  // failure.
  std::string message;
  if (platform::ReadWholeFile(path, message, kMaxReparsedMessage) != platform::ReadStatus::kOk) return false;
  // Only the header bytes are edited: any existing field of that name is removed, and the edited
  // header replaces the old one in place, so the body is unchanged.
  std::string header = message.substr(0, HeaderBlockSize(message));
  const std::size_t old_size = header.size();
  RemoveHeader(kParserField, header, true);
  message.replace(0, old_size, header);
  // The new line carries flags 0, so the message starts with no flags set.
  return platform::WriteFileDurable(path, BuildStoredMessage(message, 0));
}

}  // namespace

// header_cache_ is built from the member folder_, not from the parameter, which has been moved
// from by then.
CMailCollection::CMailCollection(std::string folder, CMailStore& store)
    : folder_(std::move(folder)), store_(store), header_cache_(folder_) {}

// Writes changes that were deferred by calls with dumpnow false, so they are not lost.
CMailCollection::~CMailCollection() {
  if (index_dirty_) WriteIndexNow();
}

// For example, folder "/m/inbox" and name "abc.5" give "/m/inbox/abc.5" followed by
// kMessageSuffix.
std::string CMailCollection::FilePath(std::string_view name) const {
  std::string path = folder_;
  path += '/';
  path += name;
  path += kMessageSuffix;
  return path;
}

// ---- loading ---------------------------------------------------------------------------

void CMailCollection::Init(bool parse, bool updatecounts) {
  // The whole load runs under the collection lock.
  CSafeCSLocker guard(lock_, true, "MailCollection Init");
  Load(parse, updatecounts);
}

// The early return covers a loaded collection that needs no texts or has them already. A loaded
// but unparsed collection first tries to parse its own entries; if that fails, the index is
// distrusted, deleted, and the folder is loaded again from scratch.
void CMailCollection::Load(bool parse, bool updatecounts) {
  if (loaded_ && (!parse || parsed_)) return;
  if (loaded_ && parse && ParseEntries()) {
    parsed_ = true;
    // Parsed entries carry their flags, so the unseen count can be written as well.
    if (updatecounts) WriteCounts(true);
  } else {
    if (loaded_) DeleteIndexFile(folder_);
    FullLoad(parse);
    // The unseen count is written only when flags were read, that is, when parse is set.
    if (updatecounts) WriteCounts(parse);
  }
  // What was read from the files goes into the index at once: otherwise every start of the
  // server would open every message of the folder again for its flags and texts.
  if (index_dirty_ && (updatecounts || parse)) WriteIndexNow();
}

// When a loaded index cannot be parsed, it is deleted and the entries are cleared, so the folder
// listing starts from empty. A listing always marks the index dirty so that the next write
// replaces the old index.
void CMailCollection::FullLoad(bool parse) {
  Clear();
  bool from_index = store_.IndexEnabled() && LoadFromIndex();
  if (from_index && parse && !ParseEntries()) {
    DeleteIndexFile(folder_);
    Clear();
    from_index = false;
  }
  if (!from_index) {
    LoadFromListing(parse);
    index_dirty_ = true;
  }
  loaded_ = true;
  parsed_ = parse;
  count_hint_ = master_.size();
}

// An index file that cannot be read is deleted here. One that reads but no longer matches the
// folder is left in place; FullLoad then lists the folder and marks the index dirty, so a later
// write replaces it.
bool CMailCollection::LoadFromIndex() {
  std::vector<MailIndexEntry> entries;
  if (!ReadIndexFile(folder_, entries)) {
    DeleteIndexFile(folder_);
    return false;
  }
  if (!IndexMatchesFolder(entries)) return false;
  master_.reserve(entries.size());
  for (const MailIndexEntry& entry : entries) Insert(std::make_unique<MailIndexEntry>(entry));
  return true;
}

// The index is written after the message files change, so a crash in between leaves it
// behind the folder: an append or a removal that it lacks shows as a different number of
// files. Renumbering, which keeps the number, deletes the index before it renames. Only a
// count that differs (most often a deletion still pending) costs a comparison by name.
bool CMailCollection::IndexMatchesFolder(const std::vector<MailIndexEntry>& entries) const {
  // Fast path: the same number of files. For example, 120 entries against 121 files forces the
  // name comparison below.
  if (CountMessageFiles(folder_) == entries.size()) return true;
  // Files with a removal still pending are left out, since LoadFromListing skips them too.
  std::vector<std::string> names = ListMessageNames(folder_);
  CRemover* remover = store_.Remover();
  if (remover != nullptr)
    std::erase_if(names, [&](const std::string& name) { return remover->IsDeleted(FilePath(name)); });
  if (names.size() != entries.size()) return false;
  // The set views the strings in names, so names must outlive it. Erasing fails for a name that is
  // not on disk and for a second entry with the same name, and either makes the index a mismatch.
  std::unordered_set<std::string_view> on_disk(names.begin(), names.end());
  for (const MailIndexEntry& entry : entries)
    if (on_disk.erase(entry.Name()) != 1) return false;
  return true;
}

// A file that BuildEntry rejects is simply left out of the collection.
void CMailCollection::LoadFromListing(bool parse) {
  CRemover* remover = store_.Remover();
  for (const std::string& name : ListMessageNames(folder_)) {
    const std::string path = FilePath(name);
    if (remover != nullptr && remover->IsDeleted(path)) continue;
    auto entry = std::make_unique<MailIndexEntry>();
    if (BuildEntry(name, parse, *entry)) Insert(std::move(entry));
  }
}

// Names longer than kMaxListedName are not the server's own and are skipped, as are paths that are
// not regular files. Header texts and flags are read only when parse is set.
bool CMailCollection::BuildEntry(const std::string& name, bool parse, MailIndexEntry& entry) {
  if (name.size() > kMaxListedName) return false;
  const std::string path = FilePath(name);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) < kMinMessageBytes) {
    // Every stored message is longer; this is the remains of a failed write.
    ::unlink(path.c_str());
    return false;
  }
  // A file with no usable parser line gets one and is opened again, so its size and header include
  // the new line.
  std::unique_ptr<CMail> mail = CMail::Open(path);
  if (!mail) return false;
  if (mail->get_Flags() < 0) {
    if (!AddParserLine(path)) {
      store_.Store().ReportError(static_cast<std::uint32_t>(errno), "cannot add the parser line to " + path);
      return false;
    }
    mail = CMail::Open(path);
    if (!mail) return false;
  }
  // The UID comes from the number in the file name, and the date is the message's internal date
  // (see get_InternalDate).
  SetIndexText(entry.name, name);
  entry.uid = UidOfName(name);
  entry.SetSize(mail->get_Size());
  entry.date = mail->get_InternalDate();
  if (parse) ReadHeaders(entry, *mail);
  return true;
}

// A missing flags field (-1) is stored as 0. Setting parsed makes ParseEntries skip the entry
// later.
void CMailCollection::ReadHeaders(MailIndexEntry& entry, const CMail& mail) {
  FillEntryText(entry, mail.get_Header());
  const int flags = ReadMessageFlags(mail, store_.Flags());
  entry.flags = static_cast<std::uint32_t>(std::max(flags, 0));
  entry.parsed = 1;
}

// Unopenable entries are collected and dropped only after the loop, because dropping them would
// erase from master_ while it is being iterated.
bool CMailCollection::ParseEntries() {
  int failures = 0;
  std::vector<MailIndexEntry*> gone;
  bool read_any = false;
  for (const auto& entry : master_) {
    if (entry->parsed) continue;
    std::unique_ptr<CMail> mail = CMail::Open(FilePath(entry->Name()));
    if (!mail) {
      gone.push_back(entry.get());
      // With kMaxParseFailures at 3, the first three failures are tolerated and the fourth returns
      // false. Nothing has been dropped at that point, and entries already read keep their texts.
      if (++failures > kMaxParseFailures) return false;
      continue;
    }
    ReadHeaders(*entry, *mail);
    read_any = true;
  }
  for (MailIndexEntry* entry : gone) Drop(entry);
  if (read_any || !gone.empty()) index_dirty_ = true;
  // The texts changed, so every view that orders by them must be sorted again.
  for (SortKey key : {SortKey::kSender, SortKey::kRecipient, SortKey::kSubject})
    views_[static_cast<int>(key)].sorted = false;
  return true;
}

// index_dirty_, failures_, idle_ and header_cache_ are left as they are.
void CMailCollection::Clear() {
  for (View& view : views_) view = View();
  by_name_.clear();
  by_name_valid_ = false;
  uid_positions_.clear();
  uid_map_valid_ = false;
  master_.clear();
  appended_ = AppendedIdentity();
  loaded_ = false;
  parsed_ = false;
  count_hint_ = 0;
}

// The size sum is capped at kMaxMbxSizeKb after each addition, so the 32-bit total cannot
// overflow.
void CMailCollection::WriteCounts(bool with_unseen) {
  std::uint32_t size_kb = 0, unseen = 0;
  for (const auto& entry : master_) {
    size_kb = std::min<std::uint64_t>(std::uint64_t{size_kb} + SizeInKb(static_cast<std::int64_t>(entry->Size())),
                                      kMaxMbxSizeKb);
    if (!(entry->flags & kFlagSeen)) ++unseen;
  }
  const auto count = static_cast<std::uint32_t>(master_.size());
  MbxStatusFile(folder_).Update([&](MbxStatus& status) {
    status.count = count;
    // A folder that holds messages records at least 1 kB, even when its messages round down to 0.
    status.size_kb = count != 0 ? std::max<std::uint32_t>(size_kb, 1) : 0;
    if (with_unseen) status.unseen = unseen;
  });
}

// The folder is loaded first without texts, and it is parsed only when the sort key needs header
// texts.
void CMailCollection::EnsureLoadedFor(const SortOrder& sort) {
  Load(false, true);
  if (NeedsHeaders(sort.key) && !parsed_) Load(true, true);
}

// ---- entries and views -----------------------------------------------------------------

void CMailCollection::Insert(std::unique_ptr<MailIndexEntry> entry) {
  // The name map is extended only when it has been built already; otherwise EnsureNameMap builds
  // it later from master_.
  MailIndexEntry* raw = entry.get();
  if (by_name_valid_) by_name_.emplace(raw->Name(), raw);
  master_.push_back(std::move(entry));
  for (std::size_t key = 0; key < std::size(views_); ++key) {
    View& view = views_[key];
    if (!view.built) continue;
    // A new message usually sorts last (a higher UID, a later date): the view stays sorted
    // and is not sorted again for every delivery.
    const bool last = view.sorted && (view.items.empty() ||
                                      !EntryLess(static_cast<SortKey>(key), *raw, *view.items.back()));
    // For example, in a UID view ending at UID 40, a new UID 41 keeps the view sorted, while UID 7
    // marks it unsorted so that the next Sorted call sorts it.
    view.items.push_back(raw);
    view.sorted = last;
    view.positions_valid = false;
  }
  uid_map_valid_ = false;
  count_hint_ = master_.size();
}

// The entry is removed from the name map and from every view before master_ erases the unique_ptr
// that frees it, so no pointer to it remains. The name map is erased only when its mapping points
// at this entry, so another entry with the same name keeps its mapping.
void CMailCollection::Drop(MailIndexEntry* entry) {
  if (by_name_valid_) {
    auto named = by_name_.find(entry->Name());
    if (named != by_name_.end() && named->second == entry) by_name_.erase(named);
  }
  for (View& view : views_) {
    if (!view.built) continue;
    auto at = std::find(view.items.begin(), view.items.end(), entry);
    if (at == view.items.end()) continue;
    view.items.erase(at);
    view.positions_valid = false;
  }
  auto owned = std::find_if(master_.begin(), master_.end(), [&](const auto& item) { return item.get() == entry; });
  if (owned != master_.end()) master_.erase(owned);
  uid_map_valid_ = false;
  count_hint_ = master_.size();
}

// On first use the view holds master_ in insertion order, unsorted. Sorting invalidates the stored
// positions and, for the UID view, the UID map. The returned reference stays valid while the
// collection lives.
CMailCollection::View& CMailCollection::Sorted(SortKey key) {
  View& view = views_[static_cast<int>(key)];
  if (!view.built) {
    view.items.clear();
    view.items.reserve(master_.size());
    for (const auto& entry : master_) view.items.push_back(entry.get());
    view.built = true;
    view.sorted = false;
  }
  if (!view.sorted) {
    std::sort(view.items.begin(), view.items.end(),
              [key](const MailIndexEntry* a, const MailIndexEntry* b) { return EntryLess(key, *a, *b); });
    view.sorted = true;
    view.positions_valid = false;
    if (key == SortKey::kUid) uid_map_valid_ = false;
  }
  return view;
}

// Each entry stores one sort key and one position, those of the view numbered last.
void CMailCollection::NumberPositions(View& view, SortKey key) {
  for (std::size_t i = 0; i < view.items.size(); ++i) {
    view.items[i]->sort_key = static_cast<std::uint32_t>(key);
    view.items[i]->position = static_cast<std::uint32_t>(i);
  }
  // Entries record one position only, so numbering this view spoils the others' numbers.
  for (View& other : views_) other.positions_valid = false;
  view.positions_valid = true;
}

// Maps each UID to its zero-based position in UID order. With duplicate UIDs, emplace keeps the
// first position.
void CMailCollection::BuildUidMap() {
  const View& view = Sorted(SortKey::kUid);
  uid_positions_.clear();
  uid_positions_.reserve(view.items.size() * 2 + 1024);
  for (std::size_t i = 0; i < view.items.size(); ++i)
    uid_positions_.emplace(view.items[i]->uid, static_cast<int>(i));
  uid_map_valid_ = true;
}

// by_name_ is ordered, which HasStem relies on. With duplicate names, the first entry in master_
// wins.
void CMailCollection::EnsureNameMap() {
  if (by_name_valid_) return;
  // Built on the first lookup by name: opening a folder to count or page it needs none.
  for (const auto& entry : master_) by_name_.emplace(entry->Name(), entry.get());
  by_name_valid_ = true;
}

// First an exact lookup, then a linear scan that ignores case.
MailIndexEntry* CMailCollection::FindByName(std::string_view name) {
  EnsureNameMap();
  auto found = by_name_.find(name);
  if (found != by_name_.end()) return found->second;
  // Names are file names and compare exactly; a differently-cased name is a rare caller
  // mistake worth a scan rather than a miss.
  for (const auto& entry : master_)
    if (EqualsIgnoreCase(entry->Name(), name)) return entry.get();
  return nullptr;
}

// Only ENOENT drops the entry; other open failures keep it. After a nullptr return, the caller
// must not use entry again, because Drop may have freed it.
std::shared_ptr<CMail> CMailCollection::OpenEntry(MailIndexEntry* entry) {
  std::unique_ptr<CMail> mail = CMail::Open(FilePath(entry->Name()));
  if (mail) return std::shared_ptr<CMail>(std::move(mail));
  if (errno == ENOENT) {
    // Deleted behind the collection's back: forget it.
    Drop(entry);
    index_dirty_ = true;
    ++failures_;
  }
  return nullptr;
}

// The index counts in the requested direction. With 10 entries, a descending index of 0 gives item
// 9.
MailIndexEntry* CMailCollection::EntryAt(int index, const SortOrder& order) {
  EnsureLoadedFor(order);
  const View& view = Sorted(order.key);
  const int count = static_cast<int>(view.items.size());
  if (index < 0 || index >= count) return nullptr;
  return view.items[static_cast<std::size_t>(order.ascending ? index : count - 1 - index)];
}

// ---- reading ---------------------------------------------------------------------------

int CMailCollection::get_Count(std::string_view sort) {
  // Loads as get_Items would for this sort, so the count matches what get_Items can reach.
  CSafeCSLocker guard(lock_, true, "MailCollection get_Count");
  EnsureLoadedFor(ParseSortOrder(sort));
  return static_cast<int>(master_.size());
}

std::shared_ptr<CMail> CMailCollection::get_Items(int index, std::string_view sort) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_Items");
  MailIndexEntry* entry = EntryAt(index, ParseSortOrder(sort));
  return entry != nullptr ? OpenEntry(entry) : nullptr;
}

// Hands out a copy, so the caller keeps no pointer into the collection after the lock is released.
bool CMailCollection::get_Entry(int index, std::string_view sort, MailIndexEntry& out) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_Entry");
  const MailIndexEntry* entry = EntryAt(index, ParseSortOrder(sort));
  if (entry == nullptr) return false;
  out = *entry;
  return true;
}

// An unknown name also gives 0, the same as the first position.
int CMailCollection::get_Index(std::string_view name, std::string_view sort) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_Index");
  const SortOrder order = ParseSortOrder(sort);
  EnsureLoadedFor(order);
  MailIndexEntry* entry = FindByName(name);
  if (entry == nullptr) return 0;
  View& view = Sorted(order.key);
  // The stored position is trusted only when this view's numbers are valid, it was numbered for
  // this key, and it still points back at the entry; otherwise the whole view is numbered again.
  const std::size_t at = entry->position;
  if (!view.positions_valid || entry->sort_key != static_cast<std::uint32_t>(order.key) ||
      at >= view.items.size() || view.items[at] != entry)
    NumberPositions(view, order.key);
  const int position = static_cast<int>(entry->position);
  // For example, with 10 entries, position 2 read descending is 7.
  return order.ascending ? position : static_cast<int>(view.items.size()) - 1 - position;
}

// Returns a zero-based position in UID order, or -1 for an unknown UID unless nearest is set.
int CMailCollection::get_IMAP4Index(std::uint32_t uid, bool nearest) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_IMAP4Index");
  Load(false, true);
  const View& view = Sorted(SortKey::kUid);
  if (!uid_map_valid_) BuildUidMap();
  auto found = uid_positions_.find(uid);
  if (found != uid_positions_.end()) return found->second;
  if (!nearest) return -1;
  // With nearest set, the result is the position of the first UID that is not below the one asked
  // for. For UIDs 3, 5 and 9, UID 6 gives 2, and UID 10 gives 3, which equals the count.
  auto first = std::lower_bound(view.items.begin(), view.items.end(), uid,
                                [](const MailIndexEntry* entry, std::uint32_t value) { return entry->uid < value; });
  return static_cast<int>(first - view.items.begin());
}

// A lookup by name needs no texts, so the folder is loaded without parsing.
std::shared_ptr<CMail> CMailCollection::get_Item(std::string_view name) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_Item");
  Load(false, true);
  MailIndexEntry* entry = FindByName(name);
  return entry != nullptr ? OpenEntry(entry) : nullptr;
}

// True when some name is the stem, a dot and at least one more character. In the ordered map, any
// such name sorts first among the names not below the prefix. For stem "abc", the name "abc.7"
// matches, but "abc." and "abcd.1" do not.
bool CMailCollection::HasStem(std::string_view stem) {
  CSafeCSLocker guard(lock_, true, "MailCollection HasStem");
  Load(false, true);
  EnsureNameMap();
  const std::string prefix = std::string(stem) + '.';
  auto first = by_name_.lower_bound(std::string_view(prefix));
  return first != by_name_.end() && first->first.size() > prefix.size() && first->first.starts_with(prefix);
}

// The newest message is the highest UID (descending index 0). When it is the one last appended,
// the cached identity saves opening the file.
bool CMailCollection::get_NewestIdentity(std::string& message_id, std::string& track_id) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_NewestIdentity");
  MailIndexEntry* entry = EntryAt(0, SortOrder{SortKey::kUid, false});
  if (entry == nullptr) return false;
  if (entry->Name() == appended_.name) {
    message_id = appended_.message_id;
    track_id = appended_.track_id;
    return true;
  }
  std::shared_ptr<CMail> mail = OpenEntry(entry);
  if (!mail) return false;
  message_id = mail->get_Field("Message-ID");
  track_id = mail->get_Field("X-FMS-TRACKID");
  return true;
}

// Without parsed flags, the count comes from the status file, and it is 0 when that cannot be
// read. No load is done here.
int CMailCollection::get_UnreadEx() {
  CSafeCSLocker guard(lock_, true, "MailCollection get_UnreadEx");
  if (!parsed_) {
    MbxStatus status;
    return MbxStatusFile(folder_).Read(status) ? static_cast<int>(status.unseen) : 0;
  }
  return static_cast<int>(std::count_if(master_.begin(), master_.end(),
                                        [](const auto& entry) { return !(entry->flags & kFlagSeen); }));
}

// Adds the size of each message in kB, each rounded by SizeInKb, with no cap, unlike WriteCounts.
std::uint64_t CMailCollection::get_TotalSizeX64() {
  CSafeCSLocker guard(lock_, true, "MailCollection get_TotalSizeX64");
  Load(false, true);
  std::uint64_t total = 0;
  for (const auto& entry : master_) total += SizeInKb(static_cast<std::int64_t>(entry->Size()));
  return total;
}

// ---- removing and flags ----------------------------------------------------------------

bool CMailCollection::Remove(std::string_view name, bool dumpnow) {
  CSafeCSLocker guard(lock_, true, "MailCollection Remove");
  Load(false, true);
  MailIndexEntry* entry = FindByName(name);
  if (entry == nullptr) return false;
  const std::string path = FilePath(entry->Name());
  int flags = static_cast<int>(entry->flags);
  if (!entry->parsed) {
    std::unique_ptr<CMail> mail = CMail::Open(path);
    flags = mail ? std::max(ReadMessageFlags(*mail, store_.Flags()), 0) : 0;
  }
  // A file that cannot be unlinked is recorded with the remover, so that later loads skip it as
  // deleted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && store_.Remover() != nullptr)
    store_.Remover()->InsertDeleted(path);
  store_.Flags().Remove(path);
  MbxStatusFile status(folder_);
  status.SubCounts(1, (flags & kFlagSeen) ? 0 : 1, 0, static_cast<std::int64_t>(entry->Size()));

  // The position must be found before Drop removes the entry. The notice carries the one-based
  // sequence number, and it is sent only when a UID view exists.
  std::size_t uid_position = 0;
  const bool in_uid_view = views_[static_cast<int>(SortKey::kUid)].built;
  if (in_uid_view) {
    const View& view = Sorted(SortKey::kUid);
    uid_position = static_cast<std::size_t>(std::find(view.items.begin(), view.items.end(), entry) - view.items.begin());
  }
  Drop(entry);
  if (in_uid_view) NotifyIdle(Notice("* %zu EXPUNGE\r\n", uid_position + 1));
  // An empty folder has its counts set to zero outright rather than relying on the subtractions.
  if (master_.empty())
    status.Update([](MbxStatus& record) { record.count = record.unseen = record.recent = record.size_kb = 0; });
  if (dumpnow) WriteIndexNow();
  else index_dirty_ = true;
  return true;
}

// Works from the folder listing, not from the entries, so files that the collection never loaded
// are removed too.
void CMailCollection::RemoveAll() {
  CSafeCSLocker guard(lock_, true, "MailCollection RemoveAll");
  const std::vector<std::string> names = ListMessageNames(folder_);
  for (const std::string& name : names) {
    const std::string path = FilePath(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && store_.Remover() != nullptr)
      store_.Remover()->InsertDeleted(path);
    store_.Flags().Remove(path);
  }
  // Each expunge renumbers the rest, so every notice names message 1.
  for (std::size_t i = 0; i < names.size(); ++i) NotifyIdle("* 1 EXPUNGE\r\n");
  header_cache_.Delete();
  Clear();
  const std::int64_t now = NowSeconds();
  MbxStatusFile(folder_).Update([now](MbxStatus& record) {
    record.count = record.unseen = record.recent = record.size_kb = 0;
    record.created = now;
  });
  // With no entries, WriteIndexNow deletes the index when kIndexThreshold is not negative.
  loaded_ = true;  // an empty folder, as it now is: the index goes with the messages
  WriteIndexNow();
  Clear();
  // Reloads what is left, without counts, so the zeroed status record stays as written.
  Load(false, false);
}

// Changes only the index entry; the message file and the status counts are left alone. Negative
// flags are stored as 0.
bool CMailCollection::UpdateFlags(std::string_view name, int flags, bool dumpnow) {
  CSafeCSLocker guard(lock_, true, "MailCollection UpdateFlags");
  Load(false, true);
  MailIndexEntry* entry = FindByName(name);
  if (entry == nullptr) return false;
  entry->flags = static_cast<std::uint32_t>(std::max(flags, 0));
  if (dumpnow) WriteIndexNow();
  else index_dirty_ = true;
  return true;
}

// The file is written before the lock is taken. The lock then guards only the entry, and the
// status file is updated after the lock is released.
bool CMailCollection::MarkSeen(CMail& mail, std::string_view name, int flags, bool dumpnow) {
  flags |= kFlagSeen;
  WriteMessageFlags(mail, flags, store_.Flags());
  {
    CSafeCSLocker guard(lock_, true, "MailCollection MarkSeen");
    Load(false, true);
    MailIndexEntry* entry = FindByName(name);
    // Two sessions reading the same message count it once.
    if (entry == nullptr || (entry->flags & kFlagSeen) != 0) return false;
    entry->flags = static_cast<std::uint32_t>(flags);
    if (dumpnow) WriteIndexNow();
    else index_dirty_ = true;
  }
  MbxStatusFile(folder_).SubCounts(0, 1, 0, 0);
  return true;
}

// ---- index and UIDs --------------------------------------------------------------------

void CMailCollection::DumpIndexEx() {
  // Writes the index at once, under the lock, without waiting for the destructor or a later load.
  CSafeCSLocker guard(lock_, true, "MailCollection DumpIndexEx");
  WriteIndexNow();
}

// The dirty mark is cleared first, so a failed write is not retried. Folders with kIndexThreshold
// entries or fewer keep no index and are listed instead.
void CMailCollection::WriteIndexNow() {
  index_dirty_ = false;
  // An unloaded collection knows nothing of the folder; its index stays as it is.
  if (!loaded_ || !store_.IndexEnabled()) return;
  if (master_.size() <= kIndexThreshold) {
    DeleteIndexFile(folder_);
    return;
  }
  std::vector<MailIndexEntry> entries;
  entries.reserve(master_.size());
  for (const auto& entry : master_) entries.push_back(*entry);
  if (!WriteIndexFile(folder_, entries)) {
    // A stale index would hide messages; without one the folder is listed instead.
    DeleteIndexFile(folder_);
  }
}

// Renumbers UIDs from 1 in date order and renames each file to a date stem plus "." and its UID.
// The return value is the next free UID.
std::uint32_t CMailCollection::ReCalcImap4UID() {
  CSafeCSLocker guard(lock_, true, "MailCollection ReCalcImap4UID");
  Load(false, false);
  // Renaming keeps the number of files, which is all a later load compares the index
  // with; without an index a crash midway leaves a folder that is simply listed.
  DeleteIndexFile(folder_);
  header_cache_.Delete();  // its records name the files as they were
  const View& view = Sorted(SortKey::kDate);
  // Read once for the whole run. Every fresh name is the date stem, these three milliseconds and
  // the two digits of i % 100; for i = 4 at 7 ms, it ends "00704", and the new UID is 5.
  const int milliseconds = platform::NowLocal().millisecond;
  bool renamed = false;
  for (std::size_t i = 0; i < view.items.size(); ++i) {
    MailIndexEntry* entry = view.items[i];
    // Entries with no date use the current time.
    const platform::LocalTime when = platform::ToLocalTime(entry->date != 0 ? entry->date : NowSeconds());
    char date_stem[32];
    std::snprintf(date_stem, sizeof date_stem, "0%04d%02d%02d%02d%02d%02d", when.year, when.month, when.day, when.hour,
                  when.minute, when.second);
    const std::string old_name(entry->Name());
    std::string stem(StemOfName(old_name));
    const std::string uid_text = std::string(".").append(std::to_string(i + 1));
    char fresh[48];
    std::snprintf(fresh, sizeof fresh, "%s%03d%02zu", date_stem, milliseconds, i % 100);
    // A stem that already starts with this entry's date stem is kept; any other stem is replaced
    // by the fresh one.
    if (!stem.starts_with(date_stem)) stem = fresh;
    std::string new_name = stem + uid_text;
    if (new_name != old_name) {
      const std::string from = FilePath(old_name);
      // Never over another message: a taken name (copies share their stem) gets a fresh one.
      bool moved = ::link(from.c_str(), FilePath(new_name).c_str()) == 0;
      if (!moved && errno == EEXIST) {
        new_name = std::string(fresh) + uid_text;
        moved = ::link(from.c_str(), FilePath(new_name).c_str()) == 0;
      }
      if (!moved) continue;  // keeps its old name and UID until the next renumbering
      ::unlink(from.c_str());
      renamed = true;
      // The name map is keyed by the name text, so the entry is keyed again under its new name.
      if (by_name_valid_) by_name_.erase(entry->Name());
      SetIndexText(entry->name, new_name);
      if (by_name_valid_) by_name_.emplace(entry->Name(), entry);
    }
    // A file that could not be renamed skips this step and keeps its old UID.
    entry->uid = static_cast<std::uint32_t>(i + 1);
  }
  // Makes the renames durable before the new index is written.
  if (renamed) platform::SyncFolder(folder_);
  appended_ = AppendedIdentity();  // names were handed out afresh
  // The UIDs have changed, so the UID view must be sorted again and the UID map rebuilt.
  views_[static_cast<int>(SortKey::kUid)].sorted = false;
  uid_map_valid_ = false;
  index_dirty_ = true;
  WriteIndexNow();
  return static_cast<std::uint32_t>(master_.size() + 1);
}

void CMailCollection::Unload() {
  CSafeCSLocker guard(lock_, true, "MailCollection Unload");
  Clear();
  header_cache_.Close();
  // Clear has already marked the collection unloaded, and WriteIndexNow does nothing for an
  // unloaded collection.
  index_dirty_ = false;  // the folder it described is gone
}

// ---- idle sessions ---------------------------------------------------------------------

void CMailCollection::AddIdle(IIdleSession* session) {
  // A session is added once, however often it is passed in.
  CSafeCSLocker guard(lock_, true, "MailCollection AddIdle");
  if (std::find(idle_.begin(), idle_.end(), session) == idle_.end()) idle_.push_back(session);
}

// Removes every occurrence of the session.
void CMailCollection::RemoveIdle(IIdleSession* session) {
  CSafeCSLocker guard(lock_, true, "MailCollection RemoveIdle");
  std::erase(idle_, session);
}

// Takes no lock itself; its callers in this file hold lock_. A session must stay valid until
// RemoveIdle.
void CMailCollection::NotifyIdle(const std::string& text) {
  for (IIdleSession* session : idle_) session->SendIdleNotice(text);
}

}  // namespace fm
