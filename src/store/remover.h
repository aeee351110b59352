#pragma once
// Deletions that are slow or may fail take place off the thread that asks for them. A
// removed domain, account or mailbox folder has already been renamed aside and only its
// tree is left to delete; an expunged message file may still be open somewhere. Each
// request is a marker file in "<program folder>/temp", so it survives a crash: a
// background thread works through the markers, and at start-up
// FinishPendingMessageDeletions (core/startup_repair.h) finishes the message deletions of
// the previous run. One instance per process.
//
// Markers:
//   "*.del"  holds the path of a folder tree to remove (written by
//            WriteFolderRemovalMarker, store/folder_removal.h);
//   "*.dem"  holds the path of a message file to delete.
//
// Thread-safety: every public member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/safe_lock.h"

namespace fm {

class CStore;

class CRemover {
 public:
  // A message deletion that keeps failing is retried forever; once this many are pending
  // the process ends (ExitReason::kRemovalListFull) and the start-up pass of the next run
  // gets a fresh try at them.
  static constexpr std::size_t kMaxPending = 50;
  static constexpr std::chrono::milliseconds kDefaultInterval{200};

  // `data_folder` is the configured data folder (storage/datafolder); folder trees below
  // it may be removed even when their path lacks "/data/". Starts the worker thread; its
  // first step comes one `interval` after construction, then one every `interval`.
  CRemover(std::string program_folder, std::string data_folder,
           std::chrono::milliseconds interval = kDefaultInterval);
  explicit CRemover(const CStore& store, std::chrono::milliseconds interval = kDefaultInterval);

  // Stops the worker at once (it is never left mid-wait) and joins it; a step already
  // running is finished first. Pending markers stay on disk for the next run.
  ~CRemover();

  CRemover(const CRemover&) = delete;
  CRemover& operator=(const CRemover&) = delete;

  // Asks for the folder tree at `folder` (an absolute path, already renamed aside) to be
  // removed. False when the marker could not be written; nothing was queued then.
  bool RemoveFolderLater(const std::string& folder);

  // Queues the message file at `message_path` (absolute) for deletion; IsDeleted reports it
  // from now on. Writes its marker; when that fails the message still counts as deleted for
  // this run but is not deleted. When this insertion makes kMaxPending entries pending, the
  // process ends here (exit status 72) after the marker was written.
  void InsertDeleted(const std::string& message_path);

  // True while a deletion of exactly this path (compared without regard to ASCII case) is
  // pending, so listings can leave the message out before its file is gone.
  bool IsDeleted(std::string_view message_path) const;

 private:
  void Run();
  // Waits one interval; true when told to stop.
  bool WaitOrStop();
  void FolderStep();
  void MessageStep();
  bool WriteMessageMarker(const std::string& message_path);
  void ForgetPending(std::string_view message_path);

  const std::string program_folder_;
  const std::string temp_folder_;
  const std::string data_folder_;
  const std::chrono::milliseconds interval_;

  mutable CCriticalSection pending_lock_;
  std::vector<std::string> pending_;  // may hold one path twice: one entry per marker

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;

  std::thread worker_;  // last: starts once everything above is built
};

}  // namespace fm
