/*
 * Wrappers over POSIX file calls for whole-file reads, exclusive creation and durable writes. The
 * durable writer, the renames, CreateNewFile and MakeFolders call ForgetLookups before changing
 * the disk, so this thread's lookup scope rereads what it changed. A durable write goes to a
 * unique temporary beside the target, is synced and renamed over it, and then the parent folder is
 * synced.
 */
#include "platform/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/file_snapshot.h"

namespace fm::platform {

namespace {

// Gives "/var/q" for "/var/q/f", "/" for "/f" and "." for a bare "f", so the syncs and MakeFolders
// get a folder they can open.
std::string ParentFolder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void ApplyServerUmask() { ::umask(077); }

ReadStatus ReadWholeFile(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::kMissing : ReadStatus::kError;
  // Size and type come from fstat on the descriptor already open, so the checks apply to the very
  // file being read even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadStatus::kError;
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return ReadStatus::kError;
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return ReadStatus::kTooLarge;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return ReadStatus::kError;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {  // grew while we read it
      out.clear();
      return ReadStatus::kTooLarge;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return ReadStatus::kOk;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

bool WriteFileDurable(const std::string& path, std::string_view data, mode_t mode) {
  ForgetLookups();
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  // The process id plus a per-process counter, as in "a.cfg.4711.3.part", keep concurrent writers
  // here and in other processes apart, and O_EXCL refuses a leftover of that name.
  std::snprintf(suffix, sizeof suffix, ".%d.%u.part", static_cast<int>(::getpid()),
                counter.fetch_add(1, std::memory_order_relaxed));
  const std::string temporary = path + suffix;
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return false;
  bool ok = WriteAll(fd.get(), data) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
    SyncFolder(ParentFolder(path));
    return true;
  }
  int saved = errno;
  ::unlink(temporary.c_str());
  errno = saved;
  return false;
}

bool RenameDurable(const std::string& from, const std::string& to) {
  ForgetLookups();
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  const std::string to_folder = ParentFolder(to);
  const std::string from_folder = ParentFolder(from);
  bool ok = SyncFolder(to_folder);
  // Both folders changed, so both are synced; the result is false if either sync fails, though the
  // rename itself has already happened.
  if (from_folder != to_folder) ok = SyncFolder(from_folder) && ok;
  return ok;
}

UniqueFd CreateNewFile(const std::string& path, mode_t mode) {
  ForgetLookups();
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
}

UniqueFd OpenTemporaryFile(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, kPrivateFileMode));
  // Only these errors mean O_TMPFILE is unsupported. The fallback creates a name and unlinks it at
  // once, so the file is reachable only through the descriptor.
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.tmp-XXXXXX";
  int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return UniqueFd();
  ::unlink(name.c_str());
  return UniqueFd(raw);
}

bool MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // An existing folder is answered from the scope's cache; the scope forgets only when something
  // is about to be created.
  if (FolderExistsCached(path)) return true;
  ForgetLookups();
  std::string parent = ParentFolder(path);
  // ParentFolder("/") is "/", which ends the recursion.
  if (parent != path && !FolderExists(parent) && !MakeFolders(parent, mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Another creator may have won the race, and that counts as success only if a folder now stands
  // there.
  return errno == EEXIST && FolderExists(path);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsMountPoint(const std::string& path) {
  struct stat self {}, parent {};
  if (path.empty() || ::stat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  std::string up = path + "/..";
  if (::stat(up.c_str(), &parent) != 0) return false;
  // A different device marks a mount boundary; an equal inode means ".." is the folder itself, as
  // at "/".
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::vector<std::string> ListFilesWithSuffix(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() < suffix.size()) continue;
    if (::strncasecmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) != 0)
      continue;
    bool regular = entry->d_type == DT_REG;
    // Some file systems report DT_UNKNOWN, so the type is then found by a stat of the full path.
    if (entry->d_type == DT_UNKNOWN) regular = FileExists(folder + "/" + std::string(name));
    if (regular) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool ReadAt(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // pread leaves the descriptor's offset unchanged. A zero return means end of file, and out is
    // cut to the bytes read.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return true;
}

bool RenameFileNoReplace(const std::string& from, const std::string& to) {
  ForgetLookups();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only an unsupported RENAME_NOREPLACE leads to link, which fails with EEXIST on a taken name
  // just as the rename would.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace fm::platform
