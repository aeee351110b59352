#pragma once
// One account of the mail store: a mailbox user or an alias. Its folder is
// "<data folder>/<domain folder>/user/<account folder>" (see AccountFolderName) holding
// "user.dat", for an alias "alias.dat" (the member addresses, CR LF lines), and the
// settings folder "config" (also home of "lastlogon.dat").
//
// A CUser is a snapshot of the record taken when it was opened; setters change the snapshot
// and Update writes it back. The password is deciphered when first asked for: most opens
// (a delivery, a policy check) never need it, and the key derivation costs more than the
// rest of an open.
//
// Thread-safety: none; an object belongs to one thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/records.h"

namespace fm {

class CStore;
class CUserCollection;
class CPersonalConfig;

// User flag bits the store itself looks at.
inline constexpr uint32_t kUserAdministrator = 0x1;
inline constexpr uint32_t kUserMailboxRedirected = 0x400;

// What an alias account reports as its plain password.
inline constexpr std::string_view kAliasPassword = "null";

class CUser {
 public:
  // From "user[+detail]@domain": the account "user" with the address detail "detail"
  // (a "+" followed by at least one character). Null for a malformed address, a domain
  // that is missing or is an alias domain (its accounts do not exist), a missing account,
  // or a short, unreadable or damaged user.dat (logged, except "missing").
  static std::unique_ptr<CUser> Open(CStore& store, std::string_view address);
  // The same from its parts; `user` may carry a "+detail" too.
  static std::unique_ptr<CUser> Open(CStore& store, std::string_view domain, std::string_view user);

  ~CUser();
  CUser(const CUser&) = delete;
  CUser& operator=(const CUser&) = delete;

  // The account name in the record; put_Name takes effect at Update (renames the folder).
  const std::string& get_Name() const { return record_.user; }
  void put_Name(std::string_view name) { record_.user = std::string(name); }
  const std::string& get_FirstName() const { return record_.firstname; }
  void put_FirstName(std::string_view value) { record_.firstname = std::string(value); }
  const std::string& get_LastName() const { return record_.lastname; }
  void put_LastName(std::string_view value) { record_.lastname = std::string(value); }

  // The plain password ("null" for an alias), and the lower-case hex MD5 of it (empty for
  // an alias), as challenge logins need.
  const std::string& get_Password() const;
  const std::string& get_PasswordHash() const;
  // Takes the first 32 characters of `plain`, enciphers them with the record's salt into
  // the record and recomputes the MD5. Written at Update.
  void put_Password(std::string_view plain);
  const std::string& get_Salt() const { return record_.salt; }

  // The "+detail" of the address the account was opened with, or "".
  const std::string& get_Detail() const { return detail_; }
  // The domain's name as its record spells it.
  const std::string& get_Domain() const { return domain_; }

  int32_t get_IsEnabled() const { return record_.isenabled; }
  void put_IsEnabled(int32_t value) { record_.isenabled = value; }
  int32_t get_IsAlias() const { return record_.isalias; }
  int32_t get_MaxMessageSize() const { return record_.maxmessagesize; }
  void put_MaxMessageSize(int32_t value) { record_.maxmessagesize = value < 0 ? 0 : value; }
  // Kilobytes.
  int32_t get_MaxMbxSize() const { return record_.maxmbxsize; }
  void put_MaxMbxSize(int32_t value) { record_.maxmbxsize = value < 0 ? 0 : value; }
  uint32_t get_Flags() const { return record_.flags; }
  void put_Flags(uint32_t value) { record_.flags = value | kUserSizeUnitFlag; }

  // The members text of an alias (alias.dat), read on first use. False when the file is
  // missing, empty or unreadable, or the account is not an alias.
  bool get_AliasText(std::string& out);
  // Replaces the members text in memory; Update writes it.
  void put_AliasText(std::string_view text);
  // The number of members (LF characters of the text); -1 when get_AliasText fails.
  int get_AliasCount();

  // Writes the record back: when the name changed, renames the account folder first
  // (false, nothing changed, when the new name is invalid or taken or the rename fails);
  // rewrites user.dat in place; for an alias whose members text was set or read, rewrites
  // alias.dat whole. The collection that owns the object (if any) lists the new name.
  bool Update();

  // The user's settings ("<folder>/config"), created on first use.
  CPersonalConfig& get_Config();

  // The folder holding the account's mailbox folders, "" for an alias (it has none):
  //  - flag 0x400: the "mbx_redirect" setting (an empty setting means the default below);
  //  - else, when the domain setting "rootfolder" is non-empty after trimming blanks and
  //    trailing "/": "<rootfolder>/user/<account folder>/mbx", which is then also stored
  //    as the user's "mbx_redirect" (a relative rootfolder is taken below the program
  //    folder);
  //  - else "<account folder>/mbx".
  // A redirected folder is created with its missing parents (mode 0700); the default one
  // is left to the mailbox classes. "" when a redirected folder cannot be created.
  std::string MailboxFolder();

  // The last logon: the modification time of "config/lastlogon.dat"; without that file,
  // the modification time of user.dat (Linux file systems do not reliably report creation
  // times, and user.dat is rewritten only by Update), or the epoch if neither can be read.
  std::chrono::system_clock::time_point get_LastLogon() const;
  // Writes "0" to "config/lastlogon.dat" (creating it and the folder), which stamps now.
  bool UpdateLastLogon();

  // The account's domain is enabled and is not an alias domain (read now, not cached).
  bool IsDomainActive() const;

  const std::string& Folder() const { return folder_; }
  const std::string& DomainFolder() const { return domain_folder_; }
  const UserRecord& Record() const { return record_; }
  CStore& Store() const { return store_; }

 private:
  friend class CUserCollection;
  CUser(CStore& store, std::string domain, std::string domain_folder, std::string folder_name,
        UserRecord record);
  // Opens the account in an already located domain folder (no domain record check).
  static std::unique_ptr<CUser> Load(CStore& store, std::string_view domain, const std::string& domain_folder,
                                     std::string_view user);

  CStore& store_;
  std::string domain_;
  std::string domain_folder_;
  std::string folder_;
  std::string loaded_folder_name_;
  std::string detail_;
  UserRecord record_;
  // Filled by the first get_Password or get_PasswordHash (or by put_Password).
  mutable bool password_known_ = false;
  mutable std::string password_;
  mutable std::string password_hash_;
  std::optional<std::string> alias_text_;
  CUserCollection* owner_ = nullptr;
  std::unique_ptr<CPersonalConfig> config_;
  std::unique_ptr<CPersonalConfig> stale_config_;
};

// The path of "user.dat" and "alias.dat" in an account folder.
std::string UserRecordPath(const std::string& account_folder);
std::string AliasFilePath(const std::string& account_folder);

}  // namespace fm
