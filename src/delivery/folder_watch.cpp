#include "delivery/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/text_util.h"

namespace fm {
namespace {

constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

}  // namespace

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::Set() {
  set_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // The counter only ever needs to be non-zero; a failed write means it already is.
  [[maybe_unused]] ssize_t written = write(fd_.get(), &one, sizeof one);
}

FolderWatch::FolderWatch(const std::string& folder, const StopSignal& stop)
    : stop_(stop), inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (inotify_ && inotify_add_watch(inotify_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    inotify_.reset();
}

bool FolderWatch::Sleep(std::chrono::milliseconds timeout, bool until_new_file) {
  pollfd entries[2] = {{stop_.Fd(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
  const nfds_t count = until_new_file && inotify_ ? 2 : 1;
  int result;
  do {
    result = poll(entries, count, static_cast<int>(timeout.count()));
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

bool FolderWatch::TakeArrivals(std::string_view suffix, std::vector<std::string>& names) {
  if (!inotify_) return false;
  bool complete = true;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.mask & IN_Q_OVERFLOW) complete = false;
      if (event.len > 0) {
        const std::string_view name(buffer + at + sizeof event, strnlen(buffer + at + sizeof event, event.len));
        // Claims are renames inside the folder too; only queued names are news.
        if (name.size() > suffix.size() && EqualsIgnoreCase(name.substr(name.size() - suffix.size()), suffix))
          names.emplace_back(name);
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
    // A read takes every queued event that fits, so one that left room for the largest
    // event emptied the queue: asking again would only fail. Later events wait for the
    // next call, or wake the scanner's next sleep at once.
    if (static_cast<std::size_t>(got) + kLargestEvent <= sizeof buffer) break;
  }
  return complete;
}

}  // namespace fm
