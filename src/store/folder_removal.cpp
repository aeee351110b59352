/*
 * Supports deferred folder removal: one function picks a free brace-wrapped sibling name to rename
 * a folder to, and the other writes the folder path into a synced .tmp file under temp and renames
 * it to a .del marker, retrying up to 50 times with a fresh tick-based name.
 */
#include "store/folder_removal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/file_util.h"
#include "platform/time_format.h"

namespace fm {

namespace {

// Two markers from one thread within the same millisecond would get the same name; the
// later one waits for the tick to move on rather than replace the earlier request.
constexpr int kMarkerAttempts = 50;

bool NameTaken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string MoveAsideName(const std::string& parent, std::string_view name) {
  const std::string base = parent + "/{" + std::string(name);
  std::string candidate = base + "}";
  // lstat counts even a dangling symlink as taken; with "{a}" and "{a0}" present, the result is
  // "{a1}".
  for (int n = 0; NameTaken(candidate); ++n) candidate = base + std::to_string(n) + "}";
  return candidate;
}

bool WriteFolderRemovalMarker(const std::string& program_folder, const std::string& folder) {
  const std::string temp = program_folder + "/temp";
  if (!platform::MakeFolders(temp)) return false;
  for (int attempt = 0; attempt < kMarkerAttempts; ++attempt) {
    const std::string stem = temp + "/" + std::to_string(platform::TickCount()) +
                             std::to_string(platform::CurrentThreadId()) +
                             std::to_string(platform::ProcessId());
    const std::string tmp = stem + ".tmp";
    const std::string del = stem + ".del";
    platform::UniqueFd fd;
    if (!NameTaken(del)) fd = platform::CreateNewFile(tmp);
    if (!fd) {
      // A .del marker with this stem, or a .tmp already created under it (EEXIST), means the tick
      // has not moved on, so wait a millisecond and build a new stem; any other failure ends the
      // attempt.
      if (NameTaken(del) || errno == EEXIST) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return false;
    }
    const bool written = platform::WriteAll(fd.get(), folder) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (written && !NameTaken(del) && platform::RenameDurable(tmp, del)) return true;
    ::unlink(tmp.c_str());
    if (!written) return false;
  }
  return false;
}

}  // namespace fm
