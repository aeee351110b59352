#include "store/domain.h"

#include <cerrno>
#include <utility>

#include "platform/file_util.h"
#include "store/account_names.h"
#include "store/domain_collection.h"
#include "store/personal_config.h"
#include "store/store.h"
#include "store/user_collection.h"

namespace fm {

namespace {

constexpr std::string_view kOpenError = "Failed to open domain data: ";
constexpr uint32_t kDamagedRecordCode = 500;
constexpr std::string_view kDomainRecordFile = "domain.dat";

}  // namespace

std::string DomainRecordPath(const std::string& domain_folder) {
  return domain_folder + "/" + std::string(kDomainRecordFile);
}

CDomain::CDomain(CStore& store, std::string folder_name, DomainRecord record)
    : store_(store),
      folder_(store.DataFolder() + "/" + folder_name),
      loaded_name_(std::move(folder_name)),
      record_(std::move(record)) {}

CDomain::~CDomain() = default;

std::unique_ptr<CDomain> CDomain::Open(CStore& store, std::string_view name) {
  const std::size_t at = name.rfind('@');
  if (at != std::string_view::npos) name.remove_prefix(at + 1);
  if (!IsValidDomainName(name)) return nullptr;

  std::string folder_name, bytes;
  const RecordRead read =
      ReadChildRecord(store, store.DataFolder(), name, kDomainRecordFile, kDomainRecordSize, kOpenError, folder_name, bytes);
  if (read == RecordRead::kMissing || read == RecordRead::kFailed) return nullptr;
  const std::string path = DomainRecordPath(store.DataFolder() + "/" + folder_name);
  DomainRecord record;
  // A record whose name is not a domain name is as damaged as a short one (a zero-filled
  // file after a crash, for example): using it would let Update rename the folder to it.
  if (read != RecordRead::kOk || !DecodeDomainRecord(bytes, record) || !IsValidDomainName(record.domain)) {
    store.ReportError(kDamagedRecordCode, "domain data file is not correct: " + path);
    return nullptr;
  }
  return std::unique_ptr<CDomain>(new CDomain(store, std::move(folder_name), std::move(record)));
}

bool CDomain::Update() {
  if (!IsValidDomainName(record_.domain)) return false;
  if (record_.domain != loaded_name_) {
    // Another domain may hold the new name already, possibly in another case; only this
    // domain's own folder (a change of case) may match.
    const std::string taken = FindChildFolder(store_.DataFolder(), record_.domain);
    if (!taken.empty() && taken != loaded_name_) return false;
    if (!platform::RenameDurable(folder_, store_.DataFolder() + "/" + record_.domain)) return false;
    MovedTo(record_.domain);
  }
  return RewriteRecordFile(DomainRecordPath(folder_), EncodeDomainRecord(record_));
}

void CDomain::MovedTo(std::string folder_name) {
  const std::string old_name = std::exchange(loaded_name_, std::move(folder_name));
  folder_ = store_.DataFolder() + "/" + loaded_name_;
  // References handed out earlier must stay valid; they keep the old paths.
  if (users_) stale_users_ = std::move(users_);
  if (config_) stale_config_ = std::move(config_);
  if (owner_ != nullptr) owner_->RenameEntry(old_name, loaded_name_);
}

CUserCollection& CDomain::get_Users() {
  if (!users_) users_ = std::make_unique<CUserCollection>(store_, record_.domain, folder_);
  return *users_;
}

CPersonalConfig& CDomain::get_Config() {
  if (!config_) config_ = std::make_unique<CPersonalConfig>(folder_ + "/config");
  return *config_;
}

}  // namespace fm
