#pragma once
// The accounts of one domain, over "<domain folder>/user". Like CDomainCollection: the
// listing (names only) is read lazily and kept until a filter changes; a CUser is opened
// only when its entry is first asked for, so listing a large domain reads no user.dat
// (unless a department filter is set, which has to read every account's preferences).
//
// Ownership: the collection owns every CUser it hands out; a returned pointer stays valid
// as long as the collection lives, even after its entry leaves the listing.
//
// Department filter: the "department" value is read from the user's "preferences"
// setting, one "name=value" or "name: value" per line (whichever separator comes first
// in the line), the name compared without regard to case, name and value trimmed of
// blanks. The pattern is matched with WildcardMatch, without regard to case.
//
// Thread-safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/named_listing.h"

namespace fm {

class CStore;
class CUser;
struct UserRecord;

// The "department" value of a "preferences" setting text, "" when it has none.
std::string DepartmentOf(std::string_view preferences);

// The account name a folder of "user" stands for (the reverse of AccountFolderName), or ""
// when the folder is not an account folder (e.g. a "{name}" folder moved aside).
std::string AccountNameFromFolder(std::string_view folder_name);

class CUserCollection {
 public:
  // `domain` is the domain's name; `domain_folder` its folder. "<domain_folder>/user" is
  // created when missing.
  CUserCollection(CStore& store, std::string domain, std::string domain_folder);
  ~CUserCollection();
  CUserCollection(const CUserCollection&) = delete;
  CUserCollection& operator=(const CUserCollection&) = delete;

  // Lists the account folders on first use and returns their number; names sorted by byte
  // value in the given direction (asking with the other direction re-sorts).
  int get_Count(bool ascending = true);
  // The listed account name at `index` without opening it; "" out of range.
  std::string get_Name(int index);
  // The account at a listing position, opened on first use; null out of range or when it
  // cannot be opened.
  CUser* get_Item(int index);
  // Searches the listing without regard to case; when the listing was never loaded, opens
  // the account directly and keeps it. Null when it cannot be opened.
  CUser* get_ItemByName(std::string_view name);

  // Restricts the listing to one account name ("" for all); a change drops the listing.
  void put_Filter(std::string_view name);
  // Keeps only non-alias accounts whose department matches `pattern`; "" or "*" switch the
  // filter off. A change drops the listing.
  void put_Department(std::string_view pattern);

  // A mailbox account: the folder and user.dat (never overwriting an existing record; a
  // name taken in another case is refused), isalias 0, flags with 0x2000. The password is
  // the plain text: a fresh salt is made and the password enciphered with it. Null on
  // failure (invalid name, creation error), leaving no folder behind.
  CUser* Add(std::string_view user, std::string_view firstname, std::string_view lastname,
             std::string_view password, int32_t isenabled, int32_t maxmessagesize, int32_t maxmbxsize,
             uint32_t flags);
  // An alias account: folder, user.dat with isalias 1 and alias.dat holding `members`
  // (addresses, CR LF lines). Null on failure, leaving nothing behind.
  CUser* AddAlias(std::string_view user, std::string_view members, int32_t isenabled, uint32_t flags);
  // Moves the account folder aside ("{folder}", "{folder0}", ...) and asks the deferred
  // remover to delete it. False, with the account untouched, when it does not exist or the
  // move fails; a marker failure is logged but counts as removed.
  bool Remove(std::string_view user);

  // Replaces a listed name after an account changed its name.
  void RenameEntry(std::string_view oldname, std::string_view newname);

  const std::string& Domain() const { return domain_; }
  const std::string& UsersFolder() const { return users_folder_; }

 private:
  std::vector<NamedListing<CUser>::Entry> Load();
  std::unique_ptr<CUser> OpenOwned(std::string_view name);
  CUser* Adopt(std::unique_ptr<CUser> user);
  void Retire(std::unique_ptr<CUser> user);
  CUser* Create(const UserRecord& record, std::string_view members, bool alias);

  CStore& store_;
  std::string domain_;
  std::string domain_folder_;
  std::string users_folder_;
  std::string filter_;
  std::string department_;
  NamedListing<CUser> listing_;
  std::vector<std::unique_ptr<CUser>> retired_;
};

}  // namespace fm
