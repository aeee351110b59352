#pragma once
// Folder syncs shared by the threads that need one at the same time (group commit). Every
// durable file creation ends with a sync of its folder, and under load many threads create
// files in one folder at once; a sync started after a thread's own link covers that link,
// so threads that arrive while a sync runs wait for the next one and share it, instead of
// each queueing a sync of its own.
//
// Thread-safety: may be called from any thread.

#include <string>

namespace fm::platform {

// Returns once a sync of `folder` that started after this call has completed. False (with
// errno set) when that sync failed.
bool SyncFolderShared(const std::string& folder);

}  // namespace fm::platform
