#include "store/mbx.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/text_util.h"
#include "platform/file_snapshot.h"
#include "platform/file_util.h"
#include "store/folder_names.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"
#include "store/mbx_collection.h"
#include "store/store.h"

namespace fm {

namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '%' || c == ' ';
}

std::string LastComponent(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Kilobytes as the size counter holds them: capped, and at least 1 while messages remain
// so that a folder holding mail never reports an empty size.
std::uint32_t CounterSize(std::uint64_t kb, std::uint32_t count) {
  auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(kb, kMaxMbxSizeKb));
  return count != 0 && size == 0 ? 1 : size;
}

std::uint32_t CountOf(int value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

// Moves a directory without ever replacing an existing one: a plain rename(2) would
// silently replace an empty directory of the target name.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  platform::ForgetLookups();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE; the folder belongs to one session at a time.
  if (platform::FolderExists(to) || platform::FileExists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool IsValidMbxName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMbxName || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), NameChar);
}

int DefaultMbxIndex(std::string_view name) {
  for (std::size_t i = 0; i < kDefaultMbxFolderCount; ++i)
    if (EqualsIgnoreCase(name, kDefaultMbxFolders[i].name)) return static_cast<int>(i);
  return -1;
}

CMBX::CMBX(std::string folder_path, CMailStore& store, CMBXCollection* owner)
    : path_(std::move(folder_path)),
      name_(LastComponent(path_)),
      store_(store),
      owner_(owner),
      status_(path_) {
  const int index = DefaultMbxIndex(name_);
  if (index >= 0) missing_flags_ = kDefaultMbxFolders[index].missing_flags;
  EnsureStatus();
}

CMBX::~CMBX() = default;

std::string CMBX::get_DisplayName() const { return UnescapeName(name_); }

void CMBX::EnsureStatus() {
  MbxStatus current;
  // The usual case, a complete record with valid counters, costs one read, no stat and no
  // wait for the lock; anything else is looked at again under the lock.
  if (status_.Peek(current) && (current.flags & kMbxCountsValid) != 0) return;
  if (status_.Exists()) {
    const bool complete = status_.Read(current);
    if (complete && (current.flags & kMbxCountsValid) != 0) return;
    // The counters were marked stale (or the record was cut short): count the files
    // again, which is cheap since no header needs to be read for count and size.
    CMailCollection& items = get_Items();
    items.Init(false, false);
    const std::uint32_t count = CountOf(items.get_Count(""));
    const std::uint32_t size = CounterSize(items.get_TotalSizeX64(), count);
    const std::uint32_t flags = complete ? current.flags : missing_flags_;
    status_.Update([&](MbxStatus& s) {
      s.flags = flags | kMbxCountsValid;
      s.count = count;
      s.size_kb = size;
      s.unseen = std::min(s.unseen, count);
    });
    return;
  }

  // No record at all: the folder was copied in or its record lost. Its UIDs can no longer
  // be trusted, so the messages are renumbered and the folder gets a new UIDVALIDITY,
  // which tells IMAP4 clients to drop what they cached.
  CMailCollection& items = get_Items();
  items.Init(true, false);
  // The renumbering returns the next UID to hand out; the record keeps the last one given.
  const std::uint32_t next_uid = items.ReCalcImap4UID();
  MbxStatus status;
  status.flags = missing_flags_ | kMbxCountsValid;
  status.count = CountOf(items.get_Count(""));
  status.size_kb = CounterSize(items.get_TotalSizeX64(), status.count);
  status.unseen = std::min(CountOf(items.get_UnreadEx()), status.count);
  status.recent = status.unseen;
  status.lastuid = next_uid > 0 ? next_uid - 1 : 0;
  status.created = static_cast<std::int64_t>(std::time(nullptr));
  status.uidvalidity = static_cast<std::uint32_t>(status.created);
  status.created_high = static_cast<std::uint32_t>(static_cast<std::uint64_t>(status.created) >> 32);
  // Records built one after the other must not share a UIDVALIDITY moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!status_.Create(status) && errno != EEXIST)
    store_.Store().ReportError(static_cast<std::uint32_t>(errno),
                               "Failed to create the folder status " + status_.Path());
}

CMailCollection& CMBX::get_Items() {
  if (!items_) items_ = store_.Cache().Get(path_);
  return *items_;
}

void CMBX::Refresh() {
  items_.Reset();
  items_ = store_.Cache().Get(path_);
}

void CMBX::Detach() { items_.Reset(); }

std::uint32_t CMBX::get_Flags() const {
  MbxStatus status;
  std::uint32_t flags = status_.Read(status) ? status.flags : 0;
  if (DefaultMbxIndex(name_) >= 0 && (flags & kMbxSystem) == 0) flags |= kMbxSystem | kMbxDefault;
  return flags;
}

bool CMBX::put_Flags(std::uint32_t flags) {
  return status_.Update([flags](MbxStatus& s) { s.flags = flags; });
}

std::uint32_t CMBX::get_Size() const { return get_Status().size_kb; }

std::uint32_t CMBX::get_Unseen() const { return get_Status().unseen; }

MbxStatus CMBX::get_Status() const {
  MbxStatus status;
  if (!status_.Read(status)) return MbxStatus{};
  return status;
}

bool CMBX::put_Status(const MbxStatusChange& change) {
  return status_.Update([&change](MbxStatus& s) {
    if (change.count) s.count = *change.count;
    if (change.unseen) s.unseen = *change.unseen;
    if (change.recent) s.recent = *change.recent;
    if (change.size_kb) s.size_kb = *change.size_kb;
    if (change.flags) s.flags = *change.flags;
    if (change.created) s.created = *change.created;
  });
}

std::uint32_t CMBX::NextUID() { return status_.NextUID(); }

bool CMBX::AddCounts(int count, int unseen, int recent, std::int64_t bytes) {
  return status_.AddCounts(count, unseen, recent, bytes);
}

bool CMBX::SubCounts(int count, int unseen, int recent, std::int64_t bytes) {
  return status_.SubCounts(count, unseen, recent, bytes);
}

bool CMBX::Rename(std::string_view newname) {
  if ((get_Flags() & kMbxSystem) != 0 || !IsValidMbxName(newname)) return false;
  const std::string parent = ParentOf(path_);
  const std::string target = parent + "/" + std::string(newname);
  if (target.size() >= kMaxMbxPath) return false;
  // Only a change of case may land on a name that is already taken: the folder itself.
  const std::string taken = FindChildFolder(parent, newname);
  if (!taken.empty() && !EqualsIgnoreCase(taken, name_)) return false;
  if (!MoveNoReplace(path_, target)) return false;
  platform::SyncFolder(parent);

  store_.Cache().Unload(path_);
  const std::string oldname = name_;
  path_ = target;
  name_ = std::string(newname);
  status_ = MbxStatusFile(path_);
  // The cached collection belongs to the old path; a later use loads the new one.
  items_.Reset();
  if (owner_ != nullptr) owner_->RenameEntry(oldname, name_);
  return true;
}

}  // namespace fm
