#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/event_log.h"
#include "core/text_util.h"
#include "platform/event_log.h"
#include "platform/file_util.h"

namespace fm {

namespace {

constexpr auto kRecordRetryDelay = std::chrono::milliseconds(50);

// The errors that mean "there is no such record" rather than "it could not be read".
bool IsNotFound(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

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
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && !IsNotFound(errno)) {
    std::this_thread::sleep_for(kRecordRetryDelay);
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!fd) {
    const int error = errno;
    if (IsNotFound(error)) return RecordRead::kMissing;
    store.ReportError(static_cast<uint32_t>(error), std::string(open_error) + path);
    return RecordRead::kFailed;
  }
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd.get(), out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < size) {
    out.clear();
    return RecordRead::kShort;
  }
  return RecordRead::kOk;
}

bool CreateRecordFile(const std::string& path, std::string_view bytes) {
  platform::UniqueFd fd = platform::CreateNewFile(path);
  if (!fd) return false;
  if (!platform::WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return false;
  }
  fd.reset();
  return platform::SyncFolder(ParentOf(path));
}

bool RewriteRecordFile(const std::string& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  return platform::WriteAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
}

std::vector<std::string> ListChildFolders(const std::string& parent) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_folder =
          ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (is_folder) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string FindChildFolder(const std::string& parent, std::string_view name) {
  if (name.empty()) return {};
  const std::string exact(name);
  if (platform::FolderExists(parent + "/" + exact)) return exact;
  for (std::string& candidate : ListChildFolders(parent))
    if (EqualsIgnoreCase(candidate, name)) return std::move(candidate);
  return {};
}

bool ModificationTime(const std::string& path, std::chrono::system_clock::time_point& out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  out = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return true;
}

bool CreateFolder(const std::string& path) {
  return ::mkdir(path.c_str(), platform::kPrivateFolderMode) == 0;
}

void RemoveCreatedFolder(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  platform::SyncFolder(ParentOf(path));
}

}  // namespace fm
