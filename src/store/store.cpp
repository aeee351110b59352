/*
 * Holds the installation-wide folders, cipher and error sink that the store objects share, plus
 * the record-file helpers. ReadChildRecord finds a child folder by exact name and then by a
 * case-insensitive scan, and uses ReadRecordFile to read it. ReadRecordFile logs through
 * CStore::ReportError.
 */
#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/event_log.h"
#include "core/text_util.h"
#include "platform/event_log.h"
#include "platform/file_snapshot.h"
#include "platform/file_util.h"

namespace fm {

namespace {

constexpr auto kRecordRetryDelay = std::chrono::milliseconds(50);
// Records are a few hundred bytes; a file far larger than any is damage, not a record.
constexpr std::size_t kMaxRecordFileBytes = 1u << 20;

// The errors that mean "there is no such record" rather than "it could not be read".
bool IsNotFound(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

// "user.dat" gives "." and "/a/b/c" gives "/a/b".
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

CStore::CStore(std::string program_folder, std::string data_folder, PasswordCipher cipher, CEventLog* log)
    : program_folder_(std::move(program_folder)),
      data_folder_(std::move(data_folder)),
      cipher_(std::move(cipher)),
      log_(log) {}

CStore CStore::FromConfig(const CConfig& config, CEventLog* log) {
  return CStore(config.ProgramFolder(), config.GetDataFolder(),
                PasswordCipher(LoadOrCreatePasswordKey(config.ProgramFolder())), log);
}

// The text is not null-terminated, so "%.*s" is passed its length.
void CStore::ReportError(uint32_t code, std::string_view text) const {
  if (log_ != nullptr) {
    log_->SystemError(code, text);
    return;
  }
  platform::ReportEventF(platform::EventType::kError, "%.*s (error %u)", static_cast<int>(text.size()),
                         text.data(), code);
}

RecordRead ReadRecordFile(const CStore& store, const std::string& path, std::size_t size,
                          std::string_view open_error, std::string& out) {
  out.clear();
  std::string whole;
  platform::ReadStatus read = platform::ReadFileCached(path, whole, kMaxRecordFileBytes);
  // Only errors other than not-found get the one retry. errno is read right after the failing
  // call.
  if (read == platform::ReadStatus::kError && !IsNotFound(errno)) {
    std::this_thread::sleep_for(kRecordRetryDelay);
    read = platform::ReadFileCached(path, whole, kMaxRecordFileBytes);
  }
  // A retry that ends in not-found is also kMissing, and nothing is logged.
  if (read == platform::ReadStatus::kMissing || (read == platform::ReadStatus::kError && IsNotFound(errno)))
    return RecordRead::kMissing;
  if (read != platform::ReadStatus::kOk) {
    // kTooLarge (over 1 MiB) sets no errno of its own, so EFBIG is logged as its code.
    if (read == platform::ReadStatus::kTooLarge) errno = EFBIG;
    store.ReportError(static_cast<uint32_t>(errno), std::string(open_error) + path);
    return RecordRead::kFailed;
  }
  // A longer file is cut to `size`; a shorter one is left for the caller to report.
  if (whole.size() < size) return RecordRead::kShort;
  out.assign(whole, 0, size);
  return RecordRead::kOk;
}

RecordRead ReadChildRecord(const CStore& store, const std::string& parent, std::string_view name,
                           std::string_view file_name, std::size_t size, std::string_view open_error,
                           std::string& folder_name, std::string& out) {
  // The path is rebuilt from folder_name, so a read after the scan uses the matched spelling.
  const auto path = [&] { return parent + "/" + folder_name + "/" + std::string(file_name); };
  folder_name.assign(name);
  // An empty name leaves folder_name empty as well.
  if (name.empty()) return RecordRead::kMissing;
  const RecordRead read = ReadRecordFile(store, path(), size, open_error, out);
  if (read != RecordRead::kMissing) return read;
  const std::vector<std::string> folders = ListChildFolders(parent);
  // A folder of exactly that name holds no record: the name has none, whatever other
  // spellings may hold.
  if (std::find(folders.begin(), folders.end(), name) != folders.end()) return RecordRead::kMissing;
  // The first case-insensitive match in listing order is taken, and folder_name is set to it
  // before the read.
  for (const std::string& candidate : folders) {
    if (!EqualsIgnoreCase(candidate, name)) continue;
    folder_name = candidate;
    return ReadRecordFile(store, path(), size, open_error, out);
  }
  return RecordRead::kMissing;
}

bool CreateRecordFile(const std::string& path, std::string_view bytes) {
  platform::UniqueFd fd = platform::CreateNewFile(path);
  if (!fd) return false;
  // If the write or sync fails, the new file is closed and removed, so no partial record stays.
  if (!platform::WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return false;
  }
  fd.reset();
  // The parent folder is synced after close so the new name is durable.
  return platform::SyncFolder(ParentOf(path));
}

bool RewriteRecordFile(const std::string& path, std::string_view bytes) {
  platform::ForgetLookups();
  // There is no O_CREAT or O_TRUNC: bytes past the written length stay as they were.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return platform::WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
}

std::vector<std::string> ListChildFolders(const std::string& parent) {
  std::vector<std::string> names;
  if (!platform::ListFoldersCached(parent, names)) names.clear();
  return names;
}

std::string FindChildFolder(const std::string& parent, std::string_view name) {
  if (name.empty()) return {};
  const std::string exact(name);
  // One existence check for the exact spelling comes before any listing.
  if (platform::FolderExistsCached(parent + "/" + exact)) return exact;
  for (std::string& candidate : ListChildFolders(parent))
    if (EqualsIgnoreCase(candidate, name)) return std::move(candidate);
  return {};
}

bool ModificationTime(const std::string& path, std::chrono::system_clock::time_point& out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Nanoseconds are kept, so two writes within one second still compare in order.
  out = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return true;
}

bool CreateFolder(const std::string& path) {
  platform::ForgetLookups();
  return ::mkdir(path.c_str(), platform::kPrivateFolderMode) == 0;
}

void RemoveCreatedFolder(const std::string& path) {
  platform::ForgetLookups();
  std::error_code ignored;
  // Removal errors are ignored, and the parent is synced afterwards so the removal is durable.
  std::filesystem::remove_all(path, ignored);
  platform::SyncFolder(ParentOf(path));
}

}  // namespace fm
