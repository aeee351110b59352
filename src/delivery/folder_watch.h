#pragma once
// The sleeps of the queue scanners. A scanner with nothing to do sleeps in short steps;
// these sleeps end early when the picker stops and, where the scanner asks for it, when a
// file arrives in its folder, so a message committed into an idle queue is picked within
// a thread wake-up rather than at the end of the sleep.
//
// Thread-safety: a StopSignal may be set and tested from any thread; a FolderWatch belongs
// to its scanner thread.

#include <chrono>
#include <string>

#include "platform/unique_fd.h"

namespace fm {

// A one-way switch every sleeping scanner wakes up for.
class StopSignal {
 public:
  StopSignal();
  void Set();
  bool IsSet() const;
  int Fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;  // an eventfd, readable once set
};

class FolderWatch {
 public:
  // Watches `folder` for names being created or moved in. When the watch cannot be set up
  // (no inotify, too many watches) the sleeps simply last their full time.
  FolderWatch(const std::string& folder, const StopSignal& stop);

  // Sleeps for `timeout` or until the stop, and with `until_new_file` also until a name
  // appears in the folder.
  void Sleep(std::chrono::milliseconds timeout, bool until_new_file);

 private:
  void Drain();

  const StopSignal& stop_;
  platform::UniqueFd inotify_;
};

}  // namespace fm
