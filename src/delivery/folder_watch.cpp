#include "delivery/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace fm {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::Set() {
  const std::uint64_t one = 1;
  // The counter only ever needs to be non-zero; a failed write means it already is.
  [[maybe_unused]] ssize_t written = write(fd_.get(), &one, sizeof one);
}

bool StopSignal::IsSet() const {
  pollfd entry{fd_.get(), POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

FolderWatch::FolderWatch(const std::string& folder, const StopSignal& stop)
    : stop_(stop), inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (inotify_ && inotify_add_watch(inotify_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    inotify_.reset();
}

void FolderWatch::Sleep(std::chrono::milliseconds timeout, bool until_new_file) {
  pollfd entries[2] = {{stop_.Fd(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
  const nfds_t count = until_new_file && inotify_ ? 2 : 1;
  int result;
  do {
    result = poll(entries, count, static_cast<int>(timeout.count()));
  } while (result < 0 && errno == EINTR);
  // Events pile up while the scanner works (its own claims are renames too); whatever
  // they were, the scanner is about to look at the folder anyway.
  if (inotify_) Drain();
}

void FolderWatch::Drain() {
  alignas(inotify_event) char buffer[4096];
  while (read(inotify_.get(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace fm
