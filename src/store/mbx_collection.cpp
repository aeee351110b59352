#include "store/mbx_collection.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/text_util.h"
#include "platform/file_util.h"
#include "store/folder_removal.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_flags.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/message_names.h"
#include "store/remover.h"
#include "store/store.h"

namespace fm {

namespace {

// Room the longest message file name needs below a folder, so a folder that can be
// created can also hold mail.
constexpr std::size_t kMessageNameRoom = 25;
// What surrounds an address in a bare From field ("<a@b>", "a@b;").
constexpr std::string_view kAddressTrim = " \t\r\n,;<>";

}  // namespace

CMBXCollection::CMBXCollection(std::string mbx_folder, CMailStore& store)
    : path_(std::move(mbx_folder)), store_(store) {
  if (!platform::MakeFolders(path_)) {
    store_.Store().ReportError(static_cast<std::uint32_t>(errno),
                               "Failed to create the mailbox folder " + path_);
    return;
  }
  // One look at the folder (a stat while its listing is unchanged) settles the usual case
  // of a mailbox that has all five.
  const std::vector<std::string> present = ListChildFolders(path_);
  for (std::size_t i = 0; i < kDefaultMbxFolderCount; ++i) {
    const DefaultMbxFolder& folder = kDefaultMbxFolders[i];
    if (std::any_of(present.begin(), present.end(),
                    [&](const std::string& name) { return EqualsIgnoreCase(name, folder.name); }))
      continue;
    if (!FindChildFolder(path_, folder.name).empty()) continue;
    try {
      // Null also when another session made the folder in the meantime, which is fine.
      if (Add(folder.name, folder.create_flags, static_cast<int>(i)) == nullptr &&
          FindChildFolder(path_, folder.name).empty())
        store_.Store().ReportError(static_cast<std::uint32_t>(errno),
                                   "Failed to create the folder status in " + path_ + "/" + folder.name);
    } catch (const std::system_error& error) {
      store_.Store().ReportError(static_cast<std::uint32_t>(error.code().value()), error.what());
    }
  }
}

CMBXCollection::~CMBXCollection() = default;

void CMBXCollection::Load() {
  std::vector<std::string> names = ListChildFolders(path_);
  // Listed folders whose directory is gone leave the listing; the others stay where they are.
  std::vector<Entry> kept;
  for (Entry& entry : entries_) {
    bool present = false;
    for (const std::string& name : names) present = present || name == entry.name;
    if (present)
      kept.push_back(std::move(entry));
    else if (entry.mbx)
      retired_.push_back(std::move(entry.mbx));
  }
  entries_ = std::move(kept);
  for (std::string& name : names)
    if (IsValidMbxName(name) && Find(name) < 0) entries_.push_back(Entry{std::move(name), nullptr});
  loaded_ = true;
}

int CMBXCollection::Find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (EqualsIgnoreCase(entries_[i].name, name)) return static_cast<int>(i);
  return -1;
}

CMBX* CMBXCollection::Open(Entry& entry) {
  if (!entry.mbx) entry.mbx = std::make_unique<CMBX>(path_ + "/" + entry.name, store_, this);
  return entry.mbx.get();
}

int CMBXCollection::get_Count() {
  if (!loaded_) Load();
  return static_cast<int>(entries_.size());
}

CMBX* CMBXCollection::get_Item(int index) {
  if (index < 0 || index >= get_Count()) return nullptr;
  return Open(entries_[static_cast<std::size_t>(index)]);
}

CMBX* CMBXCollection::get_ItemByName(std::string_view name) {
  if (!IsValidMbxName(name)) return nullptr;
  const int index = Find(name);
  if (index >= 0) return Open(entries_[static_cast<std::size_t>(index)]);
  // Not listed (yet): another session may have created it since the listing was read.
  std::string found = FindChildFolder(path_, name);
  if (found.empty() || !IsValidMbxName(found)) return nullptr;
  entries_.push_back(Entry{std::move(found), nullptr});
  return Open(entries_.back());
}

void CMBXCollection::Drop() { loaded_ = false; }

CMBX* CMBXCollection::Add(std::string_view name, std::uint32_t flags, int index) {
  if (!IsValidMbxName(name) || path_.size() + name.size() + kMessageNameRoom > kMaxMbxPath) return nullptr;
  if (!FindChildFolder(path_, name).empty()) return nullptr;
  const std::string folder = path_ + "/" + std::string(name);
  // Two deliveries to a new account make its default folders at the same moment: a folder
  // or status record the other one made first is as good as our own.
  const bool made = CreateFolder(folder);
  if (!made && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "Failed to create the folder " + folder);

  MbxStatus status;
  status.flags = flags | kMbxCountsValid;
  status.created = static_cast<std::int64_t>(std::time(nullptr));
  status.uidvalidity = static_cast<std::uint32_t>(status.created) + static_cast<std::uint32_t>(index);
  if (!MbxStatusFile(folder).Create(status) && errno != EEXIST) {
    const int error = errno;
    if (made) RemoveCreatedFolder(folder);
    errno = error;
    return nullptr;
  }
  // Folders created in a row must not share a UIDVALIDITY moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));

  entries_.push_back(Entry{std::string(name), nullptr});
  return Open(entries_.back());
}

bool CMBXCollection::Remove(std::string_view name) {
  CMBX* mbx = get_ItemByName(name);
  if (mbx == nullptr || (mbx->get_Flags() & kMbxSystem) != 0) return false;
  const std::string dirname = mbx->get_Name();
  const std::string aside = MoveAsideName(path_, dirname);
  if (!platform::RenameDurable(mbx->get_Path(), aside)) {
    store_.Store().ReportError(static_cast<std::uint32_t>(errno),
                               "Failed to move aside the folder " + mbx->get_Path());
    return false;
  }
  store_.Cache().Unload(mbx->get_Path());

  const int index = Find(dirname);
  if (index >= 0) {
    Entry& entry = entries_[static_cast<std::size_t>(index)];
    if (entry.mbx) entry.mbx->Detach();
    retired_.push_back(std::move(entry.mbx));
    entries_.erase(entries_.begin() + index);
  }

  if (CRemover* remover = store_.Remover()) {
    // The folder is gone for every user of the store already; only the space waits.
    if (!remover->RemoveFolderLater(aside))
      store_.Store().ReportError(static_cast<std::uint32_t>(errno),
                                 "Failed to queue the removal of " + aside);
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(aside, ignored);
  }
  return true;
}

bool CMBXCollection::CopyMessage(std::string_view fromfolder, std::string_view message,
                                 std::string_view tofolder, bool move, std::uint32_t* newuid) {
  CMBX* source = get_ItemByName(fromfolder);
  CMBX* target = get_ItemByName(tofolder);
  if (source == nullptr || target == nullptr) return false;
  std::shared_ptr<CMail> mail = source->get_Items().get_Item(message);
  if (!mail) return false;
  const int flags = ReadMessageFlags(*mail, store_.Flags());
  std::shared_ptr<CMail> copy =
      target->get_Items().Add(mail->get_Path(), flags < 0 ? 0 : flags, StemOfName(message), true);
  if (!copy) return false;
  if (newuid != nullptr) *newuid = copy->get_UID();
  // The source goes only once the copy is stored: a failure leaves the message in place.
  if (move) source->get_Items().Remove(message, false);
  return true;
}

int CMBXCollection::ReleaseFromJunk(std::string_view address) {
  if (get_ItemByName(kInboxName) == nullptr) return 0;
  int moved = 0;
  for (const std::string& name : JunkMessagesBy("From", address))
    if (CopyMessage(kJunkName, name, kInboxName, true)) ++moved;
  return moved;
}

std::vector<std::string> CMBXCollection::JunkMessagesBy(std::string_view field, std::string_view address) {
  std::vector<std::string> names;
  CMBX* junk = get_ItemByName(kJunkName);
  const std::string_view wanted = TrimView(address, kAddressTrim);
  if (junk == nullptr || wanted.empty()) return names;
  CMailCollection& items = junk->get_Items();
  const int count = items.get_Count("");
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<CMail> mail = items.get_Items(i, "");
    if (mail && EqualsIgnoreCase(TrimView(mail->get_Field(field), kAddressTrim), wanted))
      names.push_back(mail->get_Name());
  }
  return names;
}

std::uint32_t CMBXCollection::get_TotalSize() {
  std::uint64_t total = 0;
  const int count = get_Count();
  for (int i = 0; i < count && total < kMaxMbxSizeKb; ++i)
    if (CMBX* mbx = get_Item(i)) total += mbx->get_Size();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kMaxMbxSizeKb));
}

void CMBXCollection::RenameEntry(std::string_view oldname, std::string_view newname) {
  for (Entry& entry : entries_)
    if (entry.name == oldname) entry.name = std::string(newname);
}

}  // namespace fm
