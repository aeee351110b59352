/*
 * An account of a domain, kept in "<domain folder>/user/<folder>" with its fixed-size user.dat
 * record. Load reads that record through ReadChildRecord and validates it; Open goes through the
 * domain first. The password is deciphered lazily and cached with its MD5 hex, and alias member
 * text is read lazily and cached too. Changes stay in memory until Update renames the folder if
 * the name's folder changed, then rewrites the record and any alias text. MailboxFolder resolves
 * the mailbox location from the account's redirect or the domain's root folder.
 */
#include "store/user.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/text_util.h"
#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/hex.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/personal_config.h"
#include "store/store.h"
#include "store/user_collection.h"

namespace fm {

namespace {

constexpr std::string_view kOpenError = "Failed to open user data: ";
constexpr uint32_t kDamagedRecordCode = 500;
// put_Password keeps at most this many bytes.
constexpr std::size_t kMaxPassword = 32;
// Member lists are typed by people or written by list tools; a larger file is damage.
constexpr std::size_t kMaxAliasBytes = 16u << 20;
constexpr std::string_view kUserRecordFile = "user.dat";

// A folder named in a setting: trimmed of blanks and trailing slashes; a relative one is
// taken below the program folder, as the extra queue folders are. "" when nothing is left.
std::string SettingFolder(std::string_view value, const std::string& program_folder) {
  std::string_view folder = TrimView(value);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
    folder.remove_suffix(1);
    folder = TrimRightView(folder);
  }
  if (folder.empty()) return {};
  if (folder.front() == '/') return std::string(folder);
  return program_folder + "/" + std::string(folder);
}

}  // namespace

std::string UserRecordPath(const std::string& account_folder) {
  return account_folder + "/" + std::string(kUserRecordFile);
}
std::string AliasFilePath(const std::string& account_folder) { return account_folder + "/alias.dat"; }

// folder_ is built from the member domain_folder_, because the parameter has already been moved
// into it.
CUser::CUser(CStore& store, std::string domain, std::string domain_folder, std::string folder_name,
             UserRecord record)
    : store_(store),
      domain_(std::move(domain)),
      domain_folder_(std::move(domain_folder)),
      folder_(domain_folder_ + "/user/" + folder_name),
      loaded_folder_name_(std::move(folder_name)),
      record_(std::move(record)) {}

CUser::~CUser() = default;

const std::string& CUser::get_Password() const {
  // This is filled once and then reused. An alias gets kAliasPassword and no hash is computed.
  if (!password_known_) {
    if (record_.isalias != 0) {
      password_ = std::string(kAliasPassword);
    } else {
      password_ = store_.Cipher().Decipher(record_.password, record_.salt);
      password_hash_ = platform::HexLower(platform::Md5(password_));
    }
    password_known_ = true;
  }
  return password_;
}

const std::string& CUser::get_PasswordHash() const {
  // This is called only to fill password_hash_.
  get_Password();
  return password_hash_;
}

std::unique_ptr<CUser> CUser::Load(CStore& store, std::string_view domain, const std::string& domain_folder,
                                   std::string_view user) {
  // A bad name is rejected before any disk access.
  if (!IsValidUserName(user)) return nullptr;
  std::string folder_name, bytes;
  const RecordRead read = ReadChildRecord(store, domain_folder + "/user", AccountFolderName(user), kUserRecordFile,
                                          kUserRecordSize, kOpenError, folder_name, bytes);
  // kFailed has been logged already, and kMissing needs no log.
  if (read == RecordRead::kMissing || read == RecordRead::kFailed) return nullptr;
  const std::string path = UserRecordPath(domain_folder + "/user/" + folder_name);
  UserRecord record;
  // A zero-filled record (left by a crash) has no name; it is as damaged as a short one.
  if (read != RecordRead::kOk || !DecodeUserRecord(bytes, record) || !IsValidUserName(record.user)) {
    store.ReportError(kDamagedRecordCode, "user data file is not correct: " + path);
    return nullptr;
  }
  return std::unique_ptr<CUser>(
      new CUser(store, std::string(domain), domain_folder, std::move(folder_name), std::move(record)));
}

// Only a non-null account gets the detail part that SplitAddress took from the address.
std::unique_ptr<CUser> CUser::Open(CStore& store, std::string_view address) {
  AddressParts parts;
  if (!SplitAddress(address, parts)) return nullptr;
  std::unique_ptr<CDomain> domain = CDomain::Open(store, parts.domain);
  // The accounts of an alias domain do not exist: mail for them is the real domain's.
  if (!domain || domain->get_IsAlias() != 0) return nullptr;
  std::unique_ptr<CUser> user = Load(store, domain->get_Name(), domain->Folder(), parts.user);
  if (user) user->detail_ = std::move(parts.detail);
  return user;
}

std::unique_ptr<CUser> CUser::Open(CStore& store, std::string_view domain, std::string_view user) {
  // The pieces are joined back into one address and split again, so a domain containing '@' would
  // split at the wrong place.
  if (domain.find('@') != std::string_view::npos) return nullptr;
  std::string address(user);
  address += '@';
  address += domain;
  return Open(store, address);
}

void CUser::put_Password(std::string_view plain) {
  // For example, a 40-byte password keeps its first 32 bytes, and the hash is taken of those.
  plain = plain.substr(0, std::min(plain.size(), kMaxPassword));
  record_.password = store_.Cipher().Encipher(plain, record_.salt);
  password_ = std::string(plain);
  password_hash_ = platform::HexLower(platform::Md5(password_));
  password_known_ = true;
}

bool CUser::get_AliasText(std::string& out) {
  out.clear();
  if (record_.isalias == 0) return false;
  // A missing or empty file is not cached, so the next call reads the file again.
  if (!alias_text_) {
    std::string text;
    if (platform::ReadWholeFile(AliasFilePath(folder_), text, kMaxAliasBytes) != platform::ReadStatus::kOk ||
        text.empty())
      return false;
    alias_text_ = std::move(text);
  }
  out = *alias_text_;
  return !out.empty();
}

// This changes only the cache; the file is written by Update.
void CUser::put_AliasText(std::string_view text) { alias_text_ = std::string(text); }

int CUser::get_AliasCount() {
  std::string text;
  if (!get_AliasText(text)) return -1;
  // Counts newlines: "a@x\nb@y" gives 1, because a last line without a newline is not counted.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool CUser::Update() {
  if (!IsValidUserName(record_.user)) return false;
  const std::string wanted = AccountFolderName(record_.user);
  if (wanted != loaded_folder_name_) {
    const std::string users = domain_folder_ + "/user";
    // Another account may hold the name already, possibly in another case; only this
    // account's own folder (a change of case) may match.
    const std::string taken = FindChildFolder(users, wanted);
    // The folder found equal to the loaded one means only the case changes, which is allowed.
    if (!taken.empty() && taken != loaded_folder_name_) return false;
    // If the rename fails, nothing has changed yet.
    if (!platform::RenameDurable(folder_, users + "/" + wanted)) return false;
    const std::string old_name = AccountNameFromFolder(loaded_folder_name_);
    loaded_folder_name_ = wanted;
    folder_ = users + "/" + wanted;
    // A reference handed out earlier stays valid; it keeps the old path.
    if (config_) stale_config_ = std::move(config_);
    if (owner_ != nullptr) owner_->RenameEntry(old_name, record_.user);
  }
  // This runs after the rename, so if it fails the folder already has its new name.
  if (!RewriteRecordFile(UserRecordPath(folder_), EncodeUserRecord(record_))) return false;
  if (record_.isalias != 0 && alias_text_)
    return platform::WriteFileDurable(AliasFilePath(folder_), *alias_text_);
  return true;
}

CPersonalConfig& CUser::get_Config() {
  if (!config_) config_ = std::make_unique<CPersonalConfig>(folder_ + "/config");
  return *config_;
}

std::string CUser::MailboxFolder() {
  // The standard folder is returned without being created; only a redirected or rooted folder is
  // made here.
  if (record_.isalias != 0) return {};
  const std::string standard = folder_ + "/mbx";
  std::string folder;
  if ((record_.flags & kUserMailboxRedirected) != 0) {
    folder = SettingFolder(get_Config().Get("mbx_redirect"), store_.ProgramFolder());
    if (folder.empty()) return standard;
  } else {
    const std::string root =
        SettingFolder(CPersonalConfig(domain_folder_ + "/config").Get("rootfolder"), store_.ProgramFolder());
    if (root.empty()) return standard;
    // For example, root "/srv/m" and folder "bob" give "/srv/m/user/bob/mbx".
    folder = root + "/user/" + loaded_folder_name_ + "/mbx";
    // Remembered so the account keeps its mailbox if the domain's root folder changes.
    if (get_Config().Get("mbx_redirect") != folder) get_Config().Set("mbx_redirect", folder);
  }
  // "" when the folder cannot be made; callers such as the storage report then count nothing.
  return platform::MakeFolders(folder) ? folder : std::string();
}

std::chrono::system_clock::time_point CUser::get_LastLogon() const {
  std::chrono::system_clock::time_point when{};
  // lastlogon.dat is tried first, then user.dat; if neither can be read the result is the epoch.
  if (ModificationTime(folder_ + "/config/lastlogon.dat", when)) return when;
  if (ModificationTime(UserRecordPath(folder_), when)) return when;
  return {};
}

bool CUser::UpdateLastLogon() {
  const std::string config = folder_ + "/config";
  if (!platform::MakeFolders(config)) return false;
  // Only the time stamp matters, and losing it in a crash costs nothing: no fsync.
  platform::UniqueFd fd(::open((config + "/lastlogon.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                               platform::kPrivateFileMode));
  // The content does not matter; O_TRUNC plus a write updates the modification time that
  // get_LastLogon reads.
  return fd && platform::WriteAll(fd.get(), "0");
}

bool CUser::IsDomainActive() const {
  // The domain is opened again on each call, so a change to it shows at once.
  std::unique_ptr<CDomain> domain = CDomain::Open(store_, domain_);
  return domain && domain->get_IsEnabled() != 0 && domain->get_IsAlias() == 0;
}

}  // namespace fm
