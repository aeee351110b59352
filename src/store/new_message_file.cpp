#include "store/new_message_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_util.h"

namespace fm {

NewMessageFile::NewMessageFile(std::string folder) : folder_(std::move(folder)) {
  fd_ = platform::UniqueFd(::open(folder_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, platform::kPrivateFileMode));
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
  if (!named_.empty()) ::unlink(named_.c_str());
}

bool NewMessageFile::Write(std::string_view data) {
  if (!fd_ || !platform::WriteAll(fd_.get(), data)) return false;
  size_ += static_cast<long long>(data.size());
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
  if (!fd_ || published_) {
    errno = EBADF;
    return Publish::kFailed;
  }
  if (!Sync()) return Publish::kFailed;
  int linked;
  if (named_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::link(named_.c_str(), path.c_str());
  }
  if (linked != 0) return errno == EEXIST ? Publish::kTaken : Publish::kFailed;
  published_ = true;
  if (!platform::SyncFolder(folder_)) {
    const int error = errno;
    ::unlink(path.c_str());
    published_ = false;
    errno = error;
    return Publish::kFailed;
  }
  return Publish::kDone;
}

}  // namespace fm
