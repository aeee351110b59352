#include "store/spare_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_util.h"

namespace fm {
namespace {

// A dot name no listing takes for a message, ending in ".tmp" so that the start-up repair
// of the queue folders deletes what a run leaves behind.
constexpr std::string_view kSparePrefix = ".spare-";
constexpr std::string_view kSpareSuffix = ".tmp";

struct FolderSpares {
  std::vector<std::string> files;
  std::size_t arriving = 0;  // places taken by renames under way
};

// The lock is held for moves only, never across a system call: the archive's worker, which
// hands files back, runs in the idle scheduling class, and reception waits on this lock.
struct SparePool {
  std::mutex lock;
  std::unordered_map<std::string, FolderSpares> by_folder;
};

SparePool& Pool() {
  static SparePool pool;
  return pool;
}

}  // namespace

bool KeepSpareFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash != std::string::npos && KeepSpareFile(path, path.substr(0, slash));
}

bool KeepSpareFile(const std::string& path, const std::string& folder) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  SparePool& pool = Pool();
  FolderSpares* spares = nullptr;
  {
    std::lock_guard guard(pool.lock);
    spares = &pool.by_folder[folder];  // a node of the map: the address stays valid
    if (spares->files.size() + spares->arriving >= kMaxSpareFiles) return false;
    ++spares->arriving;
  }
  // A file with another name (the archive links the queue files it keeps) is still read
  // there, so writing over it would change that copy.
  struct stat status {};
  const std::size_t dot = path.rfind('.');
  const std::size_t stem_end = dot != std::string::npos && dot > slash ? dot : path.size();
  std::string spare = folder + "/" + std::string(kSparePrefix) + path.substr(slash + 1, stem_end - slash - 1) +
                      std::string(kSpareSuffix);
  // Never over another spare: two holders of one file would write two messages into it.
  const bool kept = ::lstat(path.c_str(), &status) == 0 && status.st_nlink == 1 &&
                    platform::RenameFileNoReplace(path, spare);
  std::lock_guard guard(pool.lock);
  --spares->arriving;
  if (kept) spares->files.push_back(std::move(spare));
  return kept;
}

std::string TakeSpareFile(const std::string& folder) {
  SparePool& pool = Pool();
  std::lock_guard guard(pool.lock);
  auto slot = pool.by_folder.find(folder);
  if (slot == pool.by_folder.end() || slot->second.files.empty()) return {};
  std::string spare = std::move(slot->second.files.back());
  slot->second.files.pop_back();
  return spare;
}

}  // namespace fm
