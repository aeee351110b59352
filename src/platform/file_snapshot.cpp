#include "platform/file_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/unique_fd.h"

namespace fm::platform {
namespace {

constexpr std::size_t kMaxKeptBytes = 64 * 1024;
// Beyond this many paths the cache starts afresh; a server with more accounts than that
// reads the rest from disk as before.
constexpr std::size_t kMaxEntries = 16384;
// And beyond this many bytes of kept file contents.
constexpr std::size_t kMaxKeptTotal = 32u << 20;
// A copy is trusted only when the file had been unchanged for this long when it was read;
// far more than the step of the file-time clock.
constexpr std::int64_t kQuietNanoseconds = 1'000'000'000;

struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t Nanoseconds(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

Stamp StampOf(const struct stat& info) {
  return Stamp{info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

// Whether a copy read now of a file with `stamp` may be trusted later.
bool Quiet(const Stamp& stamp) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t last = std::max(stamp.modified, stamp.changed);
  return Nanoseconds(now) - last >= kQuietNanoseconds;
}

struct Entry {
  Stamp stamp;
  std::string content;               // a file's bytes
  std::vector<std::string> folders;  // a folder's sub-folders
  std::vector<std::string> others;   // and its other entries (files, links)
};

// What one scope has seen: stat's outcome per path, and the bytes of a file read.
struct Seen {
  int error = 0;  // 0 or the errno of a failed stat
  struct stat info {};
  bool read = false;
  std::string content;
};
struct ScopeState {
  int depth = 0;
  std::unordered_map<std::string, Seen> seen;
  std::int64_t started = 0;  // CLOCK_MONOTONIC nanoseconds of the view's first look
  std::int64_t began = 0;    // and of the start of the step now using it
};
// The scope this thread is in, if any: its own, or a task's memo.
thread_local ScopeState t_own_scope;
thread_local ScopeState* t_current = nullptr;
// A view is kept this long, so that a long step (a remote delivery) or a slow task looks
// again.
constexpr std::int64_t kViewNanoseconds = 1'000'000'000;

std::int64_t MonotonicNow() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

// A step begins with `state`: afresh when it is empty or its view has grown old.
void Begin(ScopeState& state) {
  const std::int64_t now = MonotonicNow();
  if (state.seen.empty() || now - state.started >= kViewNanoseconds) {
    state.seen.clear();
    state.started = now;
  }
  state.began = now;
}

// A long step (a remote delivery) looks again once a second.
void Refresh(ScopeState& state) {
  const std::int64_t now = MonotonicNow();
  if (now - state.began < kViewNanoseconds) return;
  state.seen.clear();
  state.started = state.began = now;
}

// stat(2) of `path`, once per scope: 0, or the errno (also left in errno).
int StatOnce(const std::string& path, struct stat& info) {
  if (t_current != nullptr) {
    Refresh(*t_current);
    auto found = t_current->seen.find(path);
    if (found != t_current->seen.end()) {
      info = found->second.info;
      errno = found->second.error;
      return found->second.error;
    }
  }
  const int error = ::stat(path.c_str(), &info) == 0 ? 0 : errno;
  if (t_current != nullptr) t_current->seen.insert_or_assign(path, Seen{error, info, false, {}});
  errno = error;
  return error;
}

// The bytes of `path` as this scope first read them.
bool RecallContent(const std::string& path, std::size_t max_bytes, std::string& out) {
  if (t_current == nullptr) return false;
  auto found = t_current->seen.find(path);
  if (found == t_current->seen.end() || !found->second.read || found->second.content.size() > max_bytes) return false;
  out = found->second.content;
  return true;
}

// What was found under `path`, for the rest of the scope: a folder listed (no content) or
// a file read.
void Remember(const std::string& path, const struct stat& info, const std::string* content = nullptr) {
  if (t_current == nullptr) return;
  Seen seen{0, info, content != nullptr, {}};
  if (content != nullptr) seen.content = *content;
  t_current->seen.insert_or_assign(path, std::move(seen));
}

std::mutex g_lock;
std::unordered_map<std::string, Entry> g_entries;
std::size_t g_kept_bytes = 0;  // contents and names held by g_entries, roughly

std::size_t BytesOf(const Entry& entry) {
  std::size_t bytes = entry.content.size();
  for (const std::string& name : entry.folders) bytes += name.size() + sizeof(std::string);
  for (const std::string& name : entry.others) bytes += name.size() + sizeof(std::string);
  return bytes;
}

// Calls `use` with the kept entry of `path` under the lock when its stamp is `stamp`.
template <typename Use>
bool Lookup(const std::string& path, const Stamp& stamp, Use&& use) {
  std::lock_guard lock(g_lock);
  auto found = g_entries.find(path);
  if (found == g_entries.end()) return false;
  if (!(found->second.stamp == stamp)) {
    g_kept_bytes -= BytesOf(found->second);
    g_entries.erase(found);
    return false;
  }
  use(found->second);
  return true;
}

void Keep(const std::string& path, Entry entry) {
  if (!Quiet(entry.stamp)) return;
  std::lock_guard lock(g_lock);
  const std::size_t bytes = BytesOf(entry);
  auto found = g_entries.find(path);
  if (found != g_entries.end()) {
    g_kept_bytes -= BytesOf(found->second);
    g_entries.erase(found);
  }
  if (g_entries.size() >= kMaxEntries || g_kept_bytes + bytes > kMaxKeptTotal) {
    g_entries.clear();
    g_kept_bytes = 0;
  }
  g_kept_bytes += bytes;
  g_entries.emplace(path, std::move(entry));
}

// Reads the entries of `folder` into `entry`, with the stamp of the folder as listed.
bool ListFolder(const std::string& folder, Entry& entry) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  struct stat info {};
  if (::fstat(::dirfd(dir), &info) != 0) {
    ::closedir(dir);
    return false;
  }
  entry.stamp = StampOf(info);
  while (const dirent* found = ::readdir(dir)) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = found->d_type == DT_DIR;
    if (found->d_type == DT_UNKNOWN) {
      struct stat child {};
      is_folder = ::fstatat(::dirfd(dir), found->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode);
    }
    (is_folder ? entry.folders : entry.others).emplace_back(name);
  }
  ::closedir(dir);
  Remember(folder, info);
  return true;
}

// False when the quiet folder `folder` (stat `info`) is known to hold no file `name`.
bool MayHoldFile(const std::string& folder, const struct stat& info, const std::string& name) {
  const Stamp stamp = StampOf(info);
  if (!Quiet(stamp)) return true;  // its listing would not be kept: look at the file itself
  const auto holds = [&name](const Entry& entry) {
    return std::find(entry.others.begin(), entry.others.end(), name) != entry.others.end();
  };
  bool held = true;
  if (Lookup(folder, stamp, [&](const Entry& entry) { held = holds(entry); })) return held;
  Entry entry;
  if (!ListFolder(folder, entry)) return true;
  held = holds(entry);
  Keep(folder, std::move(entry));
  return held;
}

}  // namespace

struct LookupMemo::State : ScopeState {};

LookupMemo::LookupMemo() : state_(std::make_unique<State>()) {}
LookupMemo::~LookupMemo() = default;
LookupMemo::LookupMemo(LookupMemo&&) noexcept = default;
LookupMemo& LookupMemo::operator=(LookupMemo&&) noexcept = default;

LookupScope::LookupScope() {
  if (t_current == nullptr) {
    t_current = &t_own_scope;
    outermost_ = true;
    Begin(*t_current);
  }
  ++t_current->depth;
}

LookupScope::LookupScope(LookupMemo& memo) {
  if (t_current == nullptr) {
    t_current = memo.state_ != nullptr ? memo.state_.get() : &t_own_scope;
    outermost_ = true;
    Begin(*t_current);
  }
  ++t_current->depth;
}

LookupScope::~LookupScope() {
  if (t_current == nullptr) return;
  --t_current->depth;
  if (!outermost_) return;
  if (t_current == &t_own_scope) t_own_scope.seen.clear();
  t_current = nullptr;
}

namespace {

// Memos handed on and not yet taken, oldest first.
struct HandedMemos {
  std::mutex lock;
  std::unordered_map<std::string, LookupMemo> by_key;
  std::deque<std::pair<std::int64_t, std::string>> order;  // when handed, key
};
HandedMemos& Handed() {
  static HandedMemos handed;
  return handed;
}
// Beyond this many, the oldest go first (a queue whose delivery is held takes none).
constexpr std::size_t kMaxHandedMemos = 4096;

}  // namespace

void HandOnLookups(const std::string& key, LookupMemo memo) {
  if (memo.state_ == nullptr || memo.state_->seen.empty()) return;
  HandedMemos& handed = Handed();
  const std::int64_t now = MonotonicNow();
  std::lock_guard guard(handed.lock);
  while (!handed.order.empty() &&
         (now - handed.order.front().first >= kViewNanoseconds || handed.order.size() >= kMaxHandedMemos)) {
    handed.by_key.erase(handed.order.front().second);
    handed.order.pop_front();
  }
  if (handed.by_key.insert_or_assign(key, std::move(memo)).second) handed.order.emplace_back(now, key);
}

LookupMemo TakeLookups(const std::string& key) {
  HandedMemos& handed = Handed();
  std::lock_guard guard(handed.lock);
  auto found = handed.by_key.find(key);
  if (found == handed.by_key.end()) return LookupMemo();
  LookupMemo memo = std::move(found->second);
  handed.by_key.erase(found);
  // Its entry in `order` goes when it comes to the front: erasing a missing key is harmless.
  return memo;
}

void ForgetLookups() {
  if (t_current != nullptr) t_current->seen.clear();
}

ReadStatus ReadFileCached(const std::string& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  struct stat info {};
  if (StatOnce(path, info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? ReadStatus::kMissing : ReadStatus::kError;
  if (RecallContent(path, max_bytes, out)) return ReadStatus::kOk;
  if (S_ISREG(info.st_mode) && static_cast<unsigned long long>(info.st_size) <= max_bytes &&
      Lookup(path, StampOf(info), [&out](const Entry& entry) { out = entry.content; })) {
    Remember(path, info, &out);
    return ReadStatus::kOk;
  }

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::kMissing : ReadStatus::kError;
  // The stamp of what is read: a write that begins after this changes the times again.
  if (::fstat(fd.get(), &info) != 0) return ReadStatus::kError;
  if (!S_ISREG(info.st_mode)) {
    errno = EISDIR;
    return ReadStatus::kError;
  }
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) return ReadStatus::kTooLarge;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return ReadStatus::kError;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {  // grew while it was read
      out.clear();
      return ReadStatus::kTooLarge;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() <= kMaxKeptBytes) {
    Remember(path, info, &out);
    Keep(path, Entry{StampOf(info), out, {}, {}});
  } else {
    Remember(path, info);
  }
  return ReadStatus::kOk;
}

ReadStatus ReadFileInFolderCached(const std::string& folder, const std::string& name, std::string& out,
                                  std::size_t max_bytes) {
  out.clear();
  if (t_current != nullptr) {
    struct stat info {};
    const int error = StatOnce(folder, info);
    if (error == ENOENT || error == ENOTDIR) return ReadStatus::kMissing;
    if (error == 0 && S_ISDIR(info.st_mode) && !MayHoldFile(folder, info, name)) return ReadStatus::kMissing;
  }
  return ReadFileCached(folder + "/" + name, out, max_bytes);
}

bool FolderExistsCached(const std::string& path) {
  struct stat info {};
  return StatOnce(path, info) == 0 && S_ISDIR(info.st_mode);
}

bool ListFoldersCached(const std::string& folder, std::vector<std::string>& out) {
  out.clear();
  struct stat info {};
  if (StatOnce(folder, info) != 0) return false;
  if (Lookup(folder, StampOf(info), [&out](const Entry& entry) { out = entry.folders; })) return true;
  Entry entry;
  if (!ListFolder(folder, entry)) return false;
  out = entry.folders;
  Keep(folder, std::move(entry));
  return true;
}

}  // namespace fm::platform
