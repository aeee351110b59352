#pragma once
// One domain of the mail store: its folder "<data folder>/<domain>", its record
// "domain.dat", its settings folder "config" and its accounts under "user".
//
// A CDomain is a snapshot of the record taken when it was opened; setters change only the
// snapshot and Update writes it back. Nothing is cached across requests: each session or
// delivery opens the objects it needs, so changes made by administration are seen on the
// next lookup.
//
// Thread-safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/records.h"

namespace fm {

class CStore;
class CDomainCollection;
class CUserCollection;
class CPersonalConfig;

// Domain flag bits the store itself looks at.
inline constexpr uint32_t kDomainRequireTls = 0x80;

class CDomain {
 public:
  // Opens the domain called `name`; for an address the part after the last "@" is used.
  // Null when the name is not a valid domain name, the folder or record is missing, or the
  // record is short, unreadable or holds no valid name (errors other than "missing" are
  // logged).
  static std::unique_ptr<CDomain> Open(CStore& store, std::string_view name);

  ~CDomain();
  CDomain(const CDomain&) = delete;
  CDomain& operator=(const CDomain&) = delete;

  // The name in the record. put_Name takes effect at Update (which renames the folder).
  const std::string& get_Name() const { return record_.domain; }
  void put_Name(std::string_view name) { record_.domain = std::string(name); }
  int32_t get_IsEnabled() const { return record_.isenabled; }
  void put_IsEnabled(int32_t value) { record_.isenabled = value; }
  // The numeric limits never hold negative values: setters clamp them to 0.
  int32_t get_MaxUsers() const { return record_.maxusers; }
  void put_MaxUsers(int32_t value) { record_.maxusers = value < 0 ? 0 : value; }
  int32_t get_MaxMessageSize() const { return record_.maxmessagesize; }
  void put_MaxMessageSize(int32_t value) { record_.maxmessagesize = value < 0 ? 0 : value; }
  // Kilobytes.
  int32_t get_MaxMbxSize() const { return record_.maxmbxsize; }
  void put_MaxMbxSize(int32_t value) { record_.maxmbxsize = value < 0 ? 0 : value; }
  int32_t get_IsAlias() const { return record_.isalias; }
  void put_IsAlias(int32_t value) { record_.isalias = value; }
  // Alias domain: the real domain or the forwarding address; normal domain: catch-all.
  const std::string& get_Option() const { return record_.option; }
  void put_Option(std::string_view value) { record_.option = std::string(value); }
  uint32_t get_Flags() const { return record_.flags; }
  void put_Flags(uint32_t value) { record_.flags = value | kDomainSizeUnitFlag; }

  // Writes the record back. When the name changed, the domain folder is first renamed
  // within the data folder (false, with nothing changed on disk, when the new name is
  // invalid or taken, or the rename fails); then domain.dat is rewritten in place. The
  // object then refers to the new folder, and the collection that owns it (if any) lists
  // the new name. Accounts opened through the old get_Users() keep the old paths: open
  // them again after a rename.
  bool Update();

  // The accounts of this domain over "<folder>/user" (created when missing), created on
  // first use and owned by this object.
  CUserCollection& get_Users();
  // The domain's settings ("<folder>/config"), created on first use.
  CPersonalConfig& get_Config();

  // The folder currently holding the domain, and its name within the data folder.
  const std::string& Folder() const { return folder_; }
  const std::string& FolderName() const { return loaded_name_; }
  const DomainRecord& Record() const { return record_; }
  CStore& Store() const { return store_; }

 private:
  friend class CDomainCollection;
  CDomain(CStore& store, std::string folder_name, DomainRecord record);

  CStore& store_;
  std::string folder_;
  std::string loaded_name_;
  DomainRecord record_;
  CDomainCollection* owner_ = nullptr;
  std::unique_ptr<CUserCollection> users_;
  std::unique_ptr<CUserCollection> stale_users_;  // kept alive across a rename
  std::unique_ptr<CPersonalConfig> config_;
  std::unique_ptr<CPersonalConfig> stale_config_;

  void MovedTo(std::string folder_name);
};

// The path of "domain.dat" in a domain folder.
std::string DomainRecordPath(const std::string& domain_folder);

}  // namespace fm
