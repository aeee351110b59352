#pragma once
// The sleeps of the queue scanners and what they wake up for. A scanner with nothing to do
// sleeps in short steps; these sleeps end early when the picker stops and, where the
// scanner asks for it, when a file arrives in its folder, so a message committed into an
// idle queue is picked within a thread wake-up rather than at the end of the sleep. The
// watch also tells the scanner the names that arrived, so a busy folder is not listed
// again for every message that lands in it.
//
// Thread-safety: a StopSignal may be set and tested from any thread; a FolderWatch belongs
// to its scanner thread.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace fm {

// A one-way switch every sleeping scanner wakes up for.
class StopSignal {
 public:
  StopSignal();
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  int Fd() const { return fd_.get(); }

 private:
  std::atomic<bool> set_{false};
  platform::UniqueFd fd_;  // an eventfd, readable once set
};

class FolderWatch {
 public:
  // Watches `folder` for names being created or moved in. When the watch cannot be set up
  // (no inotify, too many watches) the sleeps simply last their full time.
  FolderWatch(const std::string& folder, const StopSignal& stop);

  // Sleeps for `timeout` or until the stop, and with `until_new_file` also until a name
  // appears in the folder. True when it woke for something other than the time-out.
  bool Sleep(std::chrono::milliseconds timeout, bool until_new_file);

  // Appends the names ending in `suffix` (compared without regard to case) that arrived
  // since the last call. False when arrivals may have been missed (there is no watch, or
  // the kernel dropped events): the folder must then be listed.
  bool TakeArrivals(std::string_view suffix, std::vector<std::string>& names);

 private:
  const StopSignal& stop_;
  platform::UniqueFd inotify_;
};

}  // namespace fm
