/*
 * Reads this process's memory and descriptor use from /proc/self and lifts its descriptor soft
 * limit. Each reader returns 0 when its source cannot be opened or parsed.
 */
#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace fm::platform {

uint64_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  int fields = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  if (fields != 2) return 0;
  // statm counts pages, so resident pages times the page size gives bytes: 3000 pages of 4096
  // bytes give 12288000.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

int64_t OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int64_t count = 0;
  // Each name not starting with a dot is one descriptor; "." and ".." are skipped.
  while (struct dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the descriptor opendir itself holds
}

uint64_t RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace fm::platform
