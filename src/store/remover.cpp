#include "store/remover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/exit_codes.h"
#include "core/text_util.h"
#include "platform/file_util.h"
#include "store/folder_removal.h"
#include "store/message_names.h"
#include "store/store.h"

namespace fm {

namespace {

// The counter in a marker name runs 0..98; two requests in the same millisecond take
// different values. One lap of it is plenty: each try is 50 ms later and so also gets a
// new time stamp.
constexpr int kNameCounterLimit = 99;
constexpr int kMarkerAttempts = kNameCounterLimit;
constexpr auto kNameTakenWait = std::chrono::milliseconds(50);

// A marker holds one path; anything beyond a path's longest length is not ours.
constexpr std::size_t kMaxMarkerBytes = 8192;

// Marks the path of every message file, as listings and the start-up pass see it.
constexpr std::string_view kDataMark = "/data/";

bool Gone(int error) { return error == ENOENT || error == ENOTDIR; }

// Opens a marker and locks it exclusively for as long as `held` lives, so the start-up
// pass of a later process (which takes the same lock) never works on it at the same time.
// False when the marker is gone, unreadable or locked by someone else.
bool ReadMarker(const std::string& marker, platform::UniqueFd& held, std::string& target) {
  held = platform::UniqueFd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return false;
  std::string text(kMaxMarkerBytes, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(held.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  // Markers written here hold the bare path; a line end or NUL is from a hand-made one.
  target = Trim(text, std::string_view("\r\n\0", 3));
  return true;
}

// Only absolute paths without ".." steps are ever deleted: "/srv/data/../etc" contains
// "/data/" but points elsewhere, and a relative path would depend on the working folder.
bool PlainAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Folders are removed only inside the data area. The prefix test is case-sensitive
// because Linux paths are: "/SRV/mail" is not the data folder "/srv/mail". It needs a
// "/" after the prefix, so neither the data folder itself nor a sibling such as
// "/srv/mail-old" qualifies, and an unset data folder qualifies nothing.
bool MayRemoveFolder(std::string_view path, std::string_view data_folder) {
  if (!PlainAbsolute(path)) return false;
  if (path.find(kDataMark) != std::string_view::npos) return true;
  while (data_folder.size() > 1 && data_folder.back() == '/') data_folder.remove_suffix(1);
  if (data_folder.empty() || data_folder == "/") return false;
  return path.size() > data_folder.size() + 1 && path.starts_with(data_folder) &&
         path[data_folder.size()] == '/';
}

bool MayDeleteMessage(std::string_view path) {
  return PlainAbsolute(path) && path.find(kDataMark) != std::string_view::npos;
}

}  // namespace

CRemover::CRemover(std::string program_folder, std::string data_folder, std::chrono::milliseconds interval)
    : program_folder_(std::move(program_folder)),
      temp_folder_(program_folder_ + "/temp"),
      data_folder_(std::move(data_folder)),
      interval_(interval),
      worker_([this] { Run(); }) {}

CRemover::CRemover(const CStore& store, std::chrono::milliseconds interval)
    : CRemover(store.ProgramFolder(), store.DataFolder(), interval) {}

CRemover::~CRemover() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

bool CRemover::RemoveFolderLater(const std::string& folder) {
  return WriteFolderRemovalMarker(program_folder_, folder);
}

void CRemover::InsertDeleted(const std::string& message_path) {
  bool full = false;
  {
    CSafeCSLocker lock(pending_lock_, true, "InsertDeleted");
    pending_.push_back(message_path);
    full = pending_.size() >= kMaxPending;
  }
  // The marker goes to disk first even when the list is full, so the next run's start-up
  // pass deletes this message as well.
  WriteMessageMarker(message_path);
  if (full) EndProcess(ExitReason::kRemovalListFull, "");
}

bool CRemover::IsDeleted(std::string_view message_path) const {
  CSafeCSLocker lock(pending_lock_, true, "IsDeleted");
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const std::string& pending) { return EqualsIgnoreCase(pending, message_path); });
}

void CRemover::ForgetPending(std::string_view message_path) {
  CSafeCSLocker lock(pending_lock_, true, "_RemoveDeleted");
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const std::string& pending) { return EqualsIgnoreCase(pending, message_path); });
  if (it != pending_.end()) pending_.erase(it);
}

// The marker is written under a staging name and hard-linked to its final name: link()
// fails when the name exists, so the marker is created only if absent, and it appears
// with its whole content, so the worker never reads a half-written one. A crash can
// leave a "*.dem.tmp" behind, which nothing reads.
bool CRemover::WriteMessageMarker(const std::string& message_path) {
  if (!platform::MakeFolders(temp_folder_)) return false;
  int counter = 0;
  for (int attempt = 0; attempt < kMarkerAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kNameTakenWait);
    const std::string stem = temp_folder_ + "/" + UniqueStem(counter);
    counter = (counter + 1) % kNameCounterLimit;
    const std::string staged = stem + ".dem.tmp";
    platform::UniqueFd fd = platform::CreateNewFile(staged);
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    const bool written = platform::WriteAll(fd.get(), message_path) && ::fsync(fd.get()) == 0;
    fd.reset();
    const std::string marker = stem + ".dem";
    const int linked = written ? ::link(staged.c_str(), marker.c_str()) : -1;
    const int link_error = errno;
    ::unlink(staged.c_str());
    if (linked == 0) {
      platform::SyncFolder(temp_folder_);
      return true;
    }
    if (!written || link_error != EEXIST) return false;
  }
  return false;
}

bool CRemover::WaitOrStop() {
  std::unique_lock lock(wake_mutex_);
  return wake_.wait_for(lock, interval_, [this] { return stop_; });
}

// Waiting before the first step means a remover destroyed at once never touches a marker.
void CRemover::Run() {
  while (!WaitOrStop()) {
    FolderStep();
    MessageStep();
  }
}

// One marker per step. A removal that fails keeps its marker and is retried next step.
void CRemover::FolderStep() {
  const std::vector<std::string> names = platform::ListFilesWithSuffix(temp_folder_, ".del");
  if (names.empty()) return;
  const std::string marker = temp_folder_ + "/" + names.front();
  platform::UniqueFd held;
  std::string target;
  if (!ReadMarker(marker, held, target)) return;
  if (!MayRemoveFolder(target, data_folder_)) {
    ::unlink(marker.c_str());
    return;
  }
  // A path that is gone already (or whose parent is) counts as removed: remove_all
  // reports no error for it.
  std::error_code error;
  std::filesystem::remove_all(target, error);
  if (!error) ::unlink(marker.c_str());
}

// One marker per step. A path outside the data area is never deleted; its request is
// dropped as done.
void CRemover::MessageStep() {
  const std::vector<std::string> names = platform::ListFilesWithSuffix(temp_folder_, ".dem");
  if (names.empty()) return;
  const std::string marker = temp_folder_ + "/" + names.front();
  platform::UniqueFd held;
  std::string target;
  if (!ReadMarker(marker, held, target)) return;
  if (MayDeleteMessage(target) && ::unlink(target.c_str()) != 0 && !Gone(errno)) return;
  ::unlink(marker.c_str());
  held.reset();
  ForgetPending(target);
}

}  // namespace fm
