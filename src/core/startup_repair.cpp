/*
 * Runs once at start, before any worker touches the folders, to repair three kinds of leftovers.
 * Pending deletions are read from "*.dem" markers in temp/ and carried out. In each queue folder,
 * half-received files are dropped and claimed ones are returned to the queue. A configured network
 * store is checked for being mounted.
 */
#include "core/startup_repair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/config.h"
#include "core/event_log.h"
#include "core/program_folders.h"
#include "core/text_util.h"
#include "platform/file_util.h"

namespace fm {

namespace {

constexpr std::size_t kMaxMarkerBytes = 4096;

bool Gone(int error) { return error == ENOENT || error == ENOTDIR; }

// Reads the path a marker holds while holding it exclusively, so a remover thread of a
// process that is still alive is never raced. Empty text when it cannot be read.
std::string ReadMarker(const std::string& marker) {
  platform::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  // LOCK_NB makes a marker still locked by a live remover come back empty, so it is skipped rather
  // than waited on; closing the descriptor releases the lock.
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  char buffer[kMaxMarkerBytes];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return {};
  // The length 5 is given explicitly so the NUL in the set is counted; as a C string the literal
  // would end before it.
  return Trim(std::string_view(buffer, static_cast<std::size_t>(n)), std::string_view(" \r\n\t\0", 5));
}

}  // namespace

void FinishPendingMessageDeletions(const std::string& program_folder) {
  const std::string temp = program_folder + "/temp";
  for (const std::string& name : platform::ListFilesWithSuffix(temp, ".dem")) {
    const std::string marker = temp + "/" + name;
    const std::string target = ReadMarker(marker);
    if (target.empty()) continue;
    // FindIgnoreCase lets ".EML" count as well.
    if (target.find("/data/") == std::string::npos && FindIgnoreCase(target, ".eml") == std::string::npos)
      continue;
    // The marker is removed only when the target was deleted or is already gone; any other failure
    // keeps it for the next start.
    if (::unlink(target.c_str()) == 0 || Gone(errno)) ::unlink(marker.c_str());
  }
}

void RecoverQueueFolders(const std::string& program_folder, const std::vector<std::string>& extra_folders) {
  std::vector<std::string> folders;
  for (const char* name : kQueueFolders) folders.push_back(program_folder + "/" + name);
  folders.insert(folders.end(), extra_folders.begin(), extra_folders.end());

  for (const std::string& folder : folders) {
    for (const std::string& name : platform::ListFilesWithSuffix(folder, ".tmp"))
      ::unlink((folder + "/" + name).c_str());
    bool renamed = false;
    for (const std::string& name : platform::ListFilesWithSuffix(folder, ".out")) {
      const std::string from = folder + "/" + name;
      // Cutting only "out" keeps the dot: "a1.out" becomes "a1.eml".
      const std::string to = folder + "/" + name.substr(0, name.size() - 3) + "eml";
      // The rename is evaluated before `renamed`, so each file is renamed even after an earlier
      // success.
      renamed = ::rename(from.c_str(), to.c_str()) == 0 || renamed;
    }
    if (renamed) platform::SyncFolder(folder);
  }
}

bool CheckNetworkStorage(const CConfig& config, CEventLog& log) {
  const std::string remote = config.GetString("storage/nsremotename");
  if (remote.empty()) return true;
  const std::string local = config.GetString("storage/nslocalname");
  // An empty local name never passes, even though a remote name is set.
  if (!local.empty() && platform::IsMountPoint(local)) return true;
  log.SystemError(ENOTCONN, "Error with add networking resource in storage manager");
  log.ReportError("Error with add networking resource in storage manager: %s is not mounted at \"%s\"",
                  remote.c_str(), local.c_str());
  return false;
}

}  // namespace fm
