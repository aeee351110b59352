#include "platform/shared_sync.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_util.h"
#include "platform/group_commit.h"

namespace fm::platform {
namespace {

// One thread's wish for a sync; the leader of its group fills in the outcome.
struct SyncWish {
  int error = 0;  // errno of the sync that covered it, 0 when it succeeded
};

std::mutex g_lock;
// Only folders being synced right now: mailbox folders come and go by the thousand.
std::map<std::string, std::unique_ptr<GroupCommit<SyncWish>>> g_folders;

}  // namespace

bool SyncFolderShared(const std::string& folder) {
  std::unique_lock lock(g_lock);
  std::unique_ptr<GroupCommit<SyncWish>>& slot = g_folders[folder];
  if (!slot) slot = std::make_unique<GroupCommit<SyncWish>>();
  SyncWish mine;
  // Every wish queued before the leader starts is covered: its link came before the sync.
  slot->Commit(
      lock, mine,
      [&folder](std::vector<SyncWish*>& group) {
        const int error = SyncFolder(folder) ? 0 : errno;
        for (SyncWish* wish : group) wish->error = error;
      },
      [&folder] {
        auto at = g_folders.find(folder);
        if (at != g_folders.end() && at->second->Idle()) g_folders.erase(at);
      });
  if (mine.error != 0) {
    errno = mine.error;
    return false;
  }
  return true;
}

}  // namespace fm::platform
