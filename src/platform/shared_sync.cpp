#include "platform/shared_sync.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_util.h"

namespace fm::platform {
namespace {

struct FolderState {
  std::uint64_t requested = 0;  // tickets handed out
  std::uint64_t completed = 0;  // every ticket up to this one is covered by a finished sync
  bool running = false;
  int users = 0;                // threads inside SyncFolderShared for this folder
  int error = 0;                // errno of the last sync, 0 when it succeeded
  std::condition_variable done;
};

std::mutex g_lock;
// Only folders being synced right now: mailbox folders come and go by the thousand.
std::map<std::string, std::unique_ptr<FolderState>> g_folders;

}  // namespace

bool SyncFolderShared(const std::string& folder) {
  std::unique_lock lock(g_lock);
  std::unique_ptr<FolderState>& slot = g_folders[folder];
  if (!slot) slot = std::make_unique<FolderState>();
  FolderState& state = *slot;
  ++state.users;
  const std::uint64_t ticket = ++state.requested;
  while (state.completed < ticket) {
    if (state.running) {
      state.done.wait(lock);
      continue;
    }
    // This thread syncs for everyone who has a ticket now.
    state.running = true;
    const std::uint64_t covered = state.requested;
    lock.unlock();
    const bool ok = SyncFolder(folder);
    const int error = ok ? 0 : errno;
    lock.lock();
    state.running = false;
    state.completed = covered;
    state.error = error;
    state.done.notify_all();
  }
  const int error = state.error;
  if (--state.users == 0) g_folders.erase(folder);
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace fm::platform
