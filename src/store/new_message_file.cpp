/*
 * Writes a message into a file that has no visible name and names it only after fdatasync. The
 * constructor picks a backing in order: a spare file taken from the folder, an unnamed O_TMPFILE
 * file, or a mkostemp dot name. LinkAs matches each backing with rename, linkat through
 * /proc/self/fd, or link. The destructor unlinks any temporary name still held, and size_ and
 * synced_ let Sync skip fdatasync when nothing was written.
 */
#include "store/new_message_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/file_util.h"
#include "platform/shared_sync.h"
#include "store/spare_files.h"

namespace fm {

NewMessageFile::NewMessageFile(std::string folder) : folder_(std::move(folder)) {
  spare_ = TakeSpareFile(folder_);
  if (!spare_.empty()) {
    // O_TRUNC drops what the spare held before, so the file's size starts at 0 just as size_ does.
    fd_ = platform::UniqueFd(::open(spare_.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
    if (fd_) return;
    // Clearing the name keeps the destructor and LinkAs from treating a spare that could not be
    // opened as this file's backing.
    spare_.clear();
  }
  fd_ = platform::UniqueFd(::open(folder_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, platform::kPrivateFileMode));
  // Only these errno values fall back to a named file; any other failure leaves fd_ empty and
  // IsOpen false.
  if (fd_ || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
  // File systems without unnamed files: a dot name that no listing takes for a message.
  named_ = folder_ + "/.new-XXXXXX";
  const int raw = ::mkostemp(named_.data(), O_CLOEXEC);
  if (raw < 0) {
    named_.clear();
    return;
  }
  fd_ = platform::UniqueFd(raw);
}

NewMessageFile::~NewMessageFile() {
  // After a publish spare_ is empty because rename moved it. named_ is still unlinked then, since
  // link gave `path` a second name.
  if (!spare_.empty()) ::unlink(spare_.c_str());
  if (!named_.empty()) ::unlink(named_.c_str());
}

bool NewMessageFile::Write(std::string_view data) { return WriteAt(size_, data); }

bool NewMessageFile::ReadAt(long long offset, std::size_t length, std::string& out) const {
  out.resize(length);
  std::size_t done = 0;
  while (fd_ && done < length) {
    const ssize_t got = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset) + done);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 means end of file: out shrinks to what was read and the call returns false.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return fd_ && done == length;
}

bool NewMessageFile::WriteAt(long long offset, std::string_view data) {
  std::size_t done = 0;
  while (fd_ && done < data.size()) {
    const ssize_t put = ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset) + done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  if (!fd_) return false;
  // With size_ 100, WriteAt(10, 5 bytes) leaves 100, while WriteAt(98, 5 bytes) gives 103.
  size_ = std::max(size_, offset + static_cast<long long>(data.size()));
  synced_ = false;
  return true;
}

bool NewMessageFile::Truncate(long long size) {
  if (!fd_ || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return false;
  size_ = size;
  synced_ = false;
  return true;
}

bool NewMessageFile::Sync() {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  if (!synced_ && ::fdatasync(fd_.get()) != 0) return false;
  synced_ = true;
  return true;
}

NewMessageFile::Publish NewMessageFile::PublishAs(const std::string& path) {
  const Publish linked = LinkAs(path);
  if (linked != Publish::kDone) return linked;
  const std::size_t slash = path.rfind('/');
  // The name may lie in another folder, so the folder that is synced is taken from `path`.
  const std::string folder = slash == std::string::npos ? folder_ : path.substr(0, slash);
  if (!platform::SyncFolderShared(folder)) {
    // The sync's errno is saved past the unlink, so the caller sees why the publish failed.
    const int error = errno;
    ::unlink(path.c_str());
    published_ = false;
    errno = error;
    return Publish::kFailed;
  }
  return Publish::kDone;
}

NewMessageFile::Publish NewMessageFile::LinkAs(const std::string& path) {
  if (!fd_ || published_) {
    errno = EBADF;
    return Publish::kFailed;
  }
  if (!Sync()) return Publish::kFailed;
  int linked;
  if (!spare_.empty()) {
    linked = platform::RenameFileNoReplace(spare_, path) ? 0 : -1;
    if (linked == 0) spare_.clear();
  } else if (named_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::link(named_.c_str(), path.c_str());
  }
  // EEXIST from any of the three ways maps to kTaken, so the caller can try another name.
  if (linked != 0) return errno == EEXIST ? Publish::kTaken : Publish::kFailed;
  published_ = true;
  return Publish::kDone;
}

}  // namespace fm
