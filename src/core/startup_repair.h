#pragma once
// Start-up repair of what an abrupt end leaves behind. The server has no orderly
// shutdown, so every start assumes the previous run was killed mid-work.

#include <string>
#include <vector>

namespace fm {

class CConfig;
class CEventLog;

// Finishes message deletions that were pending when the process ended: each "*.dem"
// marker in temp/ names a message file; when the path lies in a data folder ("/data/")
// or is a queue file (".eml"), the file is deleted and, once it is gone, the marker too.
// Markers naming anything else are left for the deferred remover.
void FinishPendingMessageDeletions(const std::string& program_folder);

// Puts every queue folder back into a state the picker can work from: "*.tmp" files were
// still being received and are deleted (their senders got no "250" and will retry);
// "*.out" files were held by a delivery worker and go back to "*.eml". Failures are ignored.
void RecoverQueueFolders(const std::string& program_folder, const std::vector<std::string>& extra_folders);

// The data folder can live on network storage that the operator mounts. When
// "storage/nsremotename" is set and "storage/nslocalname" is not a mount point, the
// storage is missing: that is reported. Nothing is mounted from inside the server.
// Returns false when the storage was reported missing.
bool CheckNetworkStorage(const CConfig& config, CEventLog& log);

}  // namespace fm
