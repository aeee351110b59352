// Reading a folder a page at a time, for commands that walk thousands of messages
// (IMAP4 FETCH, SEARCH and STORE): entries copied under one lock per page, and the MIME
// trees with their describing fields from the header cache, many records per read.

#include <algorithm>

#include "mime/mime_tree.h"
#include "platform/file_util.h"
#include "store/mail_collection.h"

namespace fm {

// ---- pages of entries ------------------------------------------------------------------

std::size_t CMailCollection::get_Entries(int first, std::size_t count, std::string_view sort,
                                         std::vector<MailIndexEntry>& out) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_Entries");
  const SortOrder order = ParseSortOrder(sort);
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const MailIndexEntry* entry = EntryAt(first + static_cast<int>(i), order);
    if (entry == nullptr) break;
    out.push_back(*entry);
  }
  return out.size();
}

std::vector<std::uint32_t> CMailCollection::get_Uids() {
  CSafeCSLocker guard(lock_, true, "MailCollection get_Uids");
  Load(false, true);
  const View& view = Sorted(SortKey::kUid);
  std::vector<std::uint32_t> uids;
  uids.reserve(view.items.size());
  for (const MailIndexEntry* entry : view.items) uids.push_back(entry->uid);
  return uids;
}

void CMailCollection::get_UidEntries(const std::vector<std::uint32_t>& positions,
                                     const std::vector<std::uint32_t>& uids,
                                     std::vector<std::optional<MailIndexEntry>>& out) {
  CSafeCSLocker guard(lock_, true, "MailCollection get_UidEntries");
  Load(false, true);
  const View& view = Sorted(SortKey::kUid);
  out.assign(positions.size(), std::nullopt);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const MailIndexEntry* entry = positions[i] < view.items.size() ? view.items[positions[i]] : nullptr;
    if (entry == nullptr || entry->uid != uids[i]) {
      // The folder changed since the command numbered its messages. A message without a
      // UID (0, until the folder is renumbered) cannot be told from others by it.
      if (uids[i] == 0) continue;
      if (!uid_map_valid_) BuildUidMap();
      const auto found = uid_positions_.find(uids[i]);
      if (found == uid_positions_.end()) continue;
      entry = view.items[static_cast<std::size_t>(found->second)];
    }
    out[i] = *entry;
  }
}

// ---- the header cache ------------------------------------------------------------------

void CMailCollection::OpenHeaderCache() {
  if (header_cache_.IsOpen()) return;
  Load(false, true);
  header_cache_.Open();
  std::vector<std::string_view> names;
  names.reserve(master_.size());
  for (const auto& entry : master_) names.push_back(entry->Name());
  header_cache_.Retain(names);
}

std::optional<MimePart> CMailCollection::get_Structure(const MailIndexEntry& entry, std::string_view text) {
  {
    CSafeCSLocker guard(lock_, true, "MailCollection get_Structure");
    OpenHeaderCache();
    MimePart tree;
    if (header_cache_.Find(entry.Name(), entry.Size(), tree)) return tree;
  }
  return StructureFromFile(entry, text);
}

std::vector<std::optional<MimePart>> CMailCollection::get_Structures(const std::vector<const MailIndexEntry*>& entries) {
  std::vector<std::optional<MimePart>> trees;
  {
    std::vector<std::string_view> names;
    std::vector<std::uint64_t> sizes;
    names.reserve(entries.size());
    sizes.reserve(entries.size());
    for (const MailIndexEntry* entry : entries) {
      names.push_back(entry->Name());
      sizes.push_back(entry->Size());
    }
    CSafeCSLocker guard(lock_, true, "MailCollection get_Structures");
    OpenHeaderCache();
    header_cache_.FindMany(names, sizes, trees);
  }
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!trees[i]) trees[i] = StructureFromFile(*entries[i], {});
  return trees;
}

std::optional<MimePart> CMailCollection::StructureFromFile(const MailIndexEntry& entry, std::string_view text) {
  const std::string_view name = entry.Name();
  std::string read;
  if (text.empty()) {
    // Read once per message and folder: from then on its record answers.
    if (platform::ReadWholeFile(FilePath(name), read) != platform::ReadStatus::kOk) return std::nullopt;
    text = read;
  }
  MimePart tree = ParseMimeTree(text);
  // Only the file the index describes is cached; one that changed size is described but
  // left for the next load to sort out.
  if (text.size() == entry.Size()) {
    CSafeCSLocker guard(lock_, true, "MailCollection get_Structure");
    EnsureNameMap();
    if (by_name_.contains(name)) header_cache_.Put(name, text.size(), tree);
  }
  return tree;
}

}  // namespace fm
