#pragma once
// A message file that is written without a name and gets its final name only once it is
// complete and on disk. A crash during the write leaves nothing behind but, at most, a
// spare file (spare_files.h) that no listing takes for a message; a name that exists always
// holds a whole message: a listing never sees half a message, and a
// delivery is reported done only when a power cut can no longer take it back.
//
// Thread-safety: one object belongs to one thread.

#include <string>
#include <string_view>

#include "platform/mapped_file.h"
#include "platform/unique_fd.h"

namespace fm {

class NewMessageFile {
 public:
  // Opens the unnamed file in `folder` (which must be the folder of the final name), or
  // writes over a spare file the folder kept (spare_files.h).
  explicit NewMessageFile(std::string folder);
  // Discards the file unless it was published.
  ~NewMessageFile();

  NewMessageFile(const NewMessageFile&) = delete;
  NewMessageFile& operator=(const NewMessageFile&) = delete;

  bool IsOpen() const { return static_cast<bool>(fd_); }
  // Appends `data`.
  bool Write(std::string_view data);
  long long Size() const { return size_; }
  // Random access for writers that edit what they wrote (a reception cutting its end mark
  // or rewriting its header lines).
  bool ReadAt(long long offset, std::size_t length, std::string& out) const;
  bool WriteAt(long long offset, std::string_view data);
  bool Truncate(long long size);
  // A read-only mapping of everything written so far (empty when it cannot be mapped).
  platform::MappedFile Map() const {
    return platform::MappedFile(fd_.get(), static_cast<std::size_t>(size_));
  }

  // Writes the data through to disk; PublishAs does it when it was not done.
  bool Sync();

  enum class Publish { kDone, kTaken, kFailed };
  // Syncs the data, then gives the file the name `path`, which must not exist: kTaken when
  // it does (try another name), kFailed with errno set on any other error. `path` may lie
  // in another folder of the same file system. kDone only once the name is durable too.
  Publish PublishAs(const std::string& path);
  // PublishAs without the folder sync, for a writer that publishes several files in one
  // folder and then syncs it once: the name is not durable until that sync has completed,
  // and a caller whose sync fails removes the name again.
  Publish LinkAs(const std::string& path);

 private:
  std::string folder_;
  platform::UniqueFd fd_;
  std::string spare_;  // the spare written over, until it is renamed into place
  std::string named_;  // the visible temporary name when O_TMPFILE is not supported
  long long size_ = 0;
  bool synced_ = false;
  bool published_ = false;
};

}  // namespace fm
