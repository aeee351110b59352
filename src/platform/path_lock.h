#pragma once
// A lock per path for the threads of this process. File locks order processes, but the
// threads of one process that meet on one file should not find out about each other by
// being refused and retrying: they queue here, asleep, and whoever comes out in front
// meets the file lock with no other thread of this process in its way.
//
// Thread-safety: may be used from any thread; one PathLock is held by the thread that
// made it, for the object's lifetime.

#include <string>

namespace fm::platform {

class PathLock {
 public:
  // Blocks until no other PathLock of this process holds `path`.
  explicit PathLock(std::string path);
  ~PathLock();

  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string path_;
};

}  // namespace fm::platform
