#include "platform/file_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/unique_fd.h"

namespace fm::platform {
namespace {

constexpr std::size_t kMaxKeptBytes = 64 * 1024;
// Beyond this many paths the cache starts afresh; a server with more accounts than that
// reads the rest from disk as before.
constexpr std::size_t kMaxEntries = 16384;
// And beyond this many bytes of kept file contents.
constexpr std::size_t kMaxKeptTotal = 32u << 20;
// A copy is trusted only when the file had been unchanged for this long when it was read;
// far more than the step of the file-time clock.
constexpr std::int64_t kQuietNanoseconds = 1'000'000'000;

struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t Nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

Stamp StampOf(const struct stat& info) {
  return Stamp{info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

// Whether a copy read now of a file with `stamp` may be trusted later.
bool Quiet(const Stamp& stamp) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t last = std::max(stamp.modified, stamp.changed);
  return Nanoseconds(now) - last >= kQuietNanoseconds;
}

struct Entry {
  Stamp stamp;
  std::string content;               // a file's bytes
  std::vector<std::string> folders;  // a folder's sub-folders
};

std::mutex g_lock;
std::unordered_map<std::string, Entry> g_entries;
std::size_t g_kept_bytes = 0;  // contents and names held by g_entries, roughly

std::size_t BytesOf(const Entry& entry) {
  std::size_t bytes = entry.content.size();
  for (const std::string& name : entry.folders) bytes += name.size() + sizeof(std::string);
  return bytes;
}

bool Lookup(const std::string& path, const Stamp& stamp, std::string* content, std::vector<std::string>* folders) {
  std::lock_guard lock(g_lock);
  auto found = g_entries.find(path);
  if (found == g_entries.end()) return false;
  if (!(found->second.stamp == stamp)) {
    g_kept_bytes -= BytesOf(found->second);
    g_entries.erase(found);
    return false;
  }
  if (content != nullptr) *content = found->second.content;
  if (folders != nullptr) *folders = found->second.folders;
  return true;
}

void Keep(const std::string& path, Entry entry) {
  if (!Quiet(entry.stamp)) return;
  std::lock_guard lock(g_lock);
  const std::size_t bytes = BytesOf(entry);
  auto found = g_entries.find(path);
  if (found != g_entries.end()) {
    g_kept_bytes -= BytesOf(found->second);
    g_entries.erase(found);
  }
  if (g_entries.size() >= kMaxEntries || g_kept_bytes + bytes > kMaxKeptTotal) {
    g_entries.clear();
    g_kept_bytes = 0;
  }
  g_kept_bytes += bytes;
  g_entries.emplace(path, std::move(entry));
}

}  // namespace

ReadStatus ReadFileCached(const std::string& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? ReadStatus::kMissing : ReadStatus::kError;
  if (S_ISREG(info.st_mode) && static_cast<unsigned long long>(info.st_size) <= max_bytes &&
      Lookup(path, StampOf(info), &out, nullptr))
    return ReadStatus::kOk;

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::kMissing : ReadStatus::kError;
  // The stamp of what is read: a write that begins after this changes the times again.
  if (::fstat(fd.get(), &info) != 0) return ReadStatus::kError;
  if (!S_ISREG(info.st_mode)) {
    errno = EISDIR;
    return ReadStatus::kError;
  }
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) return ReadStatus::kTooLarge;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return ReadStatus::kError;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {  // grew while it was read
      out.clear();
      return ReadStatus::kTooLarge;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() <= kMaxKeptBytes) Keep(path, Entry{StampOf(info), out, {}});
  return ReadStatus::kOk;
}

bool ListFoldersCached(const std::string& folder, std::vector<std::string>& out) {
  out.clear();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  if (Lookup(folder, StampOf(info), nullptr, &out)) return true;

  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  if (::fstat(::dirfd(dir), &info) != 0) {
    ::closedir(dir);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat child {};
      is_folder = ::fstatat(::dirfd(dir), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode);
    }
    if (is_folder) out.emplace_back(name);
  }
  ::closedir(dir);
  Keep(folder, Entry{StampOf(info), {}, out});
  return true;
}

}  // namespace fm::platform
