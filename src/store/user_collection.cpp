/*
 * Keeps one domain's accounts: Load lists the account folders under "user" into NamedListing, and
 * the listing opens each entry later through OpenOwned. Every CUser the collection opens is
 * listed, kept loose in the listing, or moved to retired_, so a pointer it handed out is never
 * freed while the collection lives. Adopt sets the owner_ back pointer and Retire clears it. Add
 * and AddAlias build a record for Create, which writes the files and then reopens the account.
 * Changing a filter drops the listing, and the next call that needs it loads it again.
 */
#include "store/user_collection.h"

#include <algorithm>
#include <cerrno>

#include "core/pattern_match.h"
#include "core/text_util.h"
#include "platform/file_util.h"
#include "store/account_names.h"
#include "store/folder_removal.h"
#include "store/password_cipher.h"
#include "store/personal_config.h"
#include "store/records.h"
#include "store/store.h"
#include "store/user.h"

namespace fm {

// Reads line by line, splitting at whichever of '=' or ':' comes first; lines with neither are
// skipped and the first "department" line wins, e.g. "x=1\nDepartment: Sales " gives "Sales".
std::string DepartmentOf(std::string_view preferences) {
  while (!preferences.empty()) {
    const std::size_t end = preferences.find('\n');
    const std::string_view line = preferences.substr(0, end);
    preferences = end == std::string_view::npos ? std::string_view() : preferences.substr(end + 1);
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) continue;
    if (EqualsIgnoreCase(TrimView(line.substr(0, separator)), "department"))
      return Trim(line.substr(separator + 1));
  }
  return {};
}

// Undoes two folder encodings: "com%31" gives "com1", and a trailing "%2E" gives a trailing ".",
// e.g. "a.b%2E" gives "a.b.".
std::string AccountNameFromFolder(std::string_view folder_name) {
  std::string name;
  if (folder_name.size() == 6 && StartsWithIgnoreCase(folder_name, "com") &&
      folder_name.substr(3, 2) == "%3" && folder_name[5] >= '0' && folder_name[5] <= '9') {
    name = std::string(folder_name.substr(0, 3)) + folder_name[5];
  } else if (folder_name.size() > 3 && EqualsIgnoreCase(folder_name.substr(folder_name.size() - 3), "%2E")) {
    name = std::string(folder_name.substr(0, folder_name.size() - 3)) + ".";
  } else {
    name = std::string(folder_name);
  }
  // Only the exact image of a valid name is an account folder; anything else (a folder
  // moved aside, a stray "com7" made by hand) is not listed.
  if (!IsValidUserName(name) || AccountFolderName(name) != folder_name) return {};
  return name;
}

CUserCollection::CUserCollection(CStore& store, std::string domain, std::string domain_folder)
    : store_(store),
      domain_(std::move(domain)),
      domain_folder_(std::move(domain_folder)),
      users_folder_(domain_folder_ + "/user"),
      listing_([this] { return Load(); }, [this](const std::string& name) { return OpenOwned(name); }) {
  platform::MakeFolders(users_folder_);
}

CUserCollection::~CUserCollection() = default;

std::vector<NamedListing<CUser>::Entry> CUserCollection::Load() {
  std::vector<std::string> names;
  // With a filter only that one folder is looked up, and an invalid filter name gives an empty
  // listing.
  if (!filter_.empty()) {
    if (IsValidUserName(filter_)) {
      std::string name = AccountNameFromFolder(FindChildFolder(users_folder_, AccountFolderName(filter_)));
      if (!name.empty()) names.push_back(std::move(name));
    }
  } else {
    for (const std::string& folder : ListChildFolders(users_folder_)) {
      std::string name = AccountNameFromFolder(folder);
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  // "" and "*" both mean no department filter, as in put_Department and Adopt.
  const bool by_department = !department_.empty() && department_ != "*";
  std::vector<NamedListing<CUser>::Entry> entries;
  for (std::string& name : names) {
    // An object opened before the load (by get_ItemByName) is taken back and matched by the folder
    // it was loaded from, so one account never gets two objects.
    std::unique_ptr<CUser> user = listing_.TakeLoose(
        [&](const CUser& u) { return AccountNameFromFolder(u.loaded_folder_name_) == name; });
    // The department filter has to open every account to read its preferences; aliases and
    // accounts that fail to open are dropped. A dropped object is retired rather than destroyed
    // because a caller may still hold it, and Retire ignores null.
    if (by_department) {
      if (!user) user = OpenOwned(name);
      const bool keep = user && user->get_IsAlias() == 0 &&
                        WildcardMatch(department_, DepartmentOf(user->get_Config().Get("preferences")));
      if (!keep) {
        Retire(std::move(user));
        continue;
      }
    }
    // The user may be null here; the listing then opens it on first use through OpenOwned.
    entries.push_back({std::move(name), std::move(user)});
  }
  return entries;
}

std::unique_ptr<CUser> CUserCollection::OpenOwned(std::string_view name) {
  std::unique_ptr<CUser> user = CUser::Load(store_, domain_, domain_folder_, name);
  // The owner lets the account report a name change back to the collection.
  if (user) user->owner_ = this;
  return user;
}

int CUserCollection::get_Count(bool ascending) { return listing_.Count(ascending); }

std::string CUserCollection::get_Name(int index) { return listing_.Name(index); }

CUser* CUserCollection::get_Item(int index) { return listing_.Item(index); }

CUser* CUserCollection::get_ItemByName(std::string_view name) {
  // Once loaded, only listed names are found, so an account hidden by a filter gives null.
  if (listing_.Loaded()) return listing_.ItemNamed(name);
  CUser* kept = listing_.FindLoose([&](const CUser& u) { return EqualsIgnoreCase(u.get_Name(), name); });
  // Before a load, a loose object is reused, matching without regard to case, and otherwise a
  // newly opened one is kept.
  return kept ? kept : Adopt(CUser::Load(store_, domain_, domain_folder_, name));
}

CUser* CUserCollection::Adopt(std::unique_ptr<CUser> user) {
  if (!user) return nullptr;
  user->owner_ = this;
  // The listed name comes from the folder actually found, not from the name asked for.
  std::string name = AccountNameFromFolder(user->loaded_folder_name_);
  // A new account joins a department-filtered listing only through a reload, since its
  // preferences are not written yet.
  const bool listed = listing_.Loaded() && (filter_.empty() || EqualsIgnoreCase(filter_, name)) &&
                      (department_.empty() || department_ == "*");
  return listed ? listing_.Insert(std::move(name), std::move(user)) : listing_.KeepLoose(std::move(user));
}

// Retired objects keep living, without an owner, until the collection is destroyed.
void CUserCollection::Retire(std::unique_ptr<CUser> user) {
  if (!user) return;
  user->owner_ = nullptr;
  retired_.push_back(std::move(user));
}

CUser* CUserCollection::Create(const UserRecord& record, std::string_view members, bool alias) {
  if (!IsValidUserName(record.user)) return nullptr;
  const std::string folder_name = AccountFolderName(record.user);
  // An existing folder for the name means the account exists, and nothing is written.
  if (!FindChildFolder(users_folder_, folder_name).empty()) return nullptr;
  if (!platform::MakeFolders(users_folder_)) return nullptr;
  const std::string folder = users_folder_ + "/" + folder_name;
  if (!CreateFolder(folder)) return nullptr;
  bool made = CreateRecordFile(UserRecordPath(folder), EncodeUserRecord(record));
  if (made && alias) made = CreateRecordFile(AliasFilePath(folder), members);
  // The users folder is synced so the new entry is on disk before success is reported.
  if (made) made = platform::SyncFolder(users_folder_);
  std::unique_ptr<CUser> user;
  // Reopening reads the written record back, which checks it before it is handed out.
  if (made) user = CUser::Load(store_, domain_, domain_folder_, record.user);
  if (!user) {
    // Any failure after the folder was made removes it, so a failed create leaves nothing behind.
    RemoveCreatedFolder(folder);
    return nullptr;
  }
  return Adopt(std::move(user));
}

CUser* CUserCollection::Add(std::string_view user, std::string_view firstname, std::string_view lastname,
                            std::string_view password, int32_t isenabled, int32_t maxmessagesize,
                            int32_t maxmbxsize, uint32_t flags) {
  UserRecord record;
  record.user = std::string(user);
  record.firstname = std::string(firstname);
  record.lastname = std::string(lastname);
  try {
    record.salt = NewSalt();
  } catch (const std::exception&) {
    return nullptr;
  }
  // Only the first 32 characters are enciphered, as put_Password does.
  record.password = store_.Cipher().Encipher(password.substr(0, 32), record.salt);
  record.isenabled = isenabled;
  record.isalias = 0;
  record.maxmessagesize = std::max(maxmessagesize, 0);
  record.maxmbxsize = std::max(maxmbxsize, 0);
  // kUserSizeUnitFlag is always set, as put_Flags also does.
  record.flags = flags | kUserSizeUnitFlag;
  return Create(record, {}, false);
}

CUser* CUserCollection::AddAlias(std::string_view user, std::string_view members, int32_t isenabled,
                                 uint32_t flags) {
  UserRecord record;
  record.user = std::string(user);
  record.isenabled = isenabled;
  record.isalias = 1;
  record.flags = flags | kUserSizeUnitFlag;
  return Create(record, members, true);
}

bool CUserCollection::Remove(std::string_view user) {
  if (!IsValidUserName(user)) return false;
  const std::string folder_name = FindChildFolder(users_folder_, AccountFolderName(user));
  if (folder_name.empty()) return false;
  const std::string aside = MoveAsideName(users_folder_, folder_name);
  // The folder is moved aside first; the objects are retired only after the move succeeds, so a
  // failed move leaves the account and its objects untouched.
  if (!platform::RenameDurable(users_folder_ + "/" + folder_name, aside)) return false;

  Retire(listing_.Take(AccountNameFromFolder(folder_name)));
  // Both the listed object and any loose one are retired, their owner cleared so a later Update no
  // longer reaches the collection.
  Retire(listing_.TakeLoose([&](const CUser& u) { return u.loaded_folder_name_ == folder_name; }));
  if (!WriteFolderRemovalMarker(store_.ProgramFolder(), aside))
    store_.ReportError(static_cast<uint32_t>(errno), "Failed to queue the removal of " + aside);
  return true;
}

void CUserCollection::put_Filter(std::string_view name) {
  // Setting the same value keeps the listing and its opened objects.
  if (name == filter_) return;
  filter_ = std::string(name);
  // Dropped objects are retired, not freed, so pointers held by callers stay valid.
  for (std::unique_ptr<CUser>& user : listing_.Drop()) Retire(std::move(user));
}

void CUserCollection::put_Department(std::string_view pattern) {
  if (pattern == department_) return;
  department_ = std::string(pattern);
  for (std::unique_ptr<CUser>& user : listing_.Drop()) Retire(std::move(user));
}

void CUserCollection::RenameEntry(std::string_view oldname, std::string_view newname) {
  listing_.Rename(oldname, newname);
}

}  // namespace fm
