#include "store/mbx_status.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/exit_codes.h"
#include "platform/file_util.h"
#include "platform/path_lock.h"
#include "platform/unique_fd.h"

namespace fm {

namespace {

constexpr std::size_t kFlagsAt = 0;
constexpr std::size_t kSizeAt = 4;
constexpr std::size_t kCountAt = 12;
constexpr std::size_t kUnseenAt = 16;
constexpr std::size_t kRecentAt = 20;
constexpr std::size_t kUidValidityAt = 24;
constexpr std::size_t kCreatedHighAt = 28;
constexpr std::size_t kCreatedAt = 32;
constexpr std::size_t kLastUidAt = 40;

// A holder that lets go at once is the normal case, so the first retries only give up the
// time slice; after that, sleeping keeps a long holder from being starved by spinners.
constexpr int kYieldAttempts = 20;
constexpr int kMaxLockAttempts = 2500;

std::uint32_t GetU32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return value;
}

void PutU32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Opens the record and takes the write lock on its 48 bytes. The lock belongs to the open
// file description, so two threads of one process exclude each other as two processes do,
// and closing the descriptor releases it. Invalid when the file cannot be opened or the
// lock fails for a reason other than contention.
platform::UniqueFd OpenLocked(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return fd;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = static_cast<off_t>(kMbxStatusBytes);
  for (int failures = 0;;) {
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return platform::UniqueFd();
    if (++failures >= kMaxLockAttempts)
      EndProcess(ExitReason::kStatusFileLocked, "folder status file stays locked: " + path);
    if (failures <= kYieldAttempts)
      ::sched_yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The record opened and locked for one read-modify-write. Threads of this process queue
// for it asleep on the path lock first, so the file lock with its retries is only ever
// contended by other processes.
class LockedRecord {
 public:
  explicit LockedRecord(const std::string& path) : gate_(path), fd_(OpenLocked(path)) {}
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int get() const { return fd_.get(); }

 private:
  platform::PathLock gate_;
  platform::UniqueFd fd_;
};

// Reads the record from a locked descriptor. A short file is a record whose creation was
// cut off, and none of its bytes can be trusted: it reads as all zero, and `complete` is
// false.
std::string ReadRecord(int fd, bool& complete) {
  std::string bytes(kMbxStatusBytes, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  complete = have == bytes.size();
  if (!complete) bytes.assign(kMbxStatusBytes, '\0');
  return bytes;
}

bool WriteRecord(int fd, const MbxStatus& status) {
  const std::string bytes = EncodeMbxStatus(status);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool UpdateLocked(const LockedRecord& fd, const std::function<void(MbxStatus&)>& change, bool sync,
                  MbxStatus* after) {
  bool complete = false;
  MbxStatus status;
  DecodeMbxStatus(ReadRecord(fd.get(), complete), status);
  change(status);
  if (!WriteRecord(fd.get(), status)) return false;
  if (sync && ::fdatasync(fd.get()) != 0) return false;
  if (after != nullptr) *after = status;
  return true;
}

bool LockedUpdate(const std::string& path, const std::function<void(MbxStatus&)>& change, bool sync,
                  MbxStatus* after) {
  const LockedRecord fd(path);
  return fd && UpdateLocked(fd, change, sync, after);
}

// Raises lastuid by `count` through to disk; the first of the new UIDs, 0 on failure.
std::uint32_t RaiseLastUid(const std::function<bool(const std::function<void(MbxStatus&)>&, MbxStatus*)>& update,
                           std::uint32_t count) {
  MbxStatus after;
  const auto raise = [count](MbxStatus& s) { s.lastuid += count; };
  if (count == 0 || !update(raise, &after)) return 0;
  return after.lastuid - count + 1;
}

std::uint32_t NonNegative(int value) { return value < 0 ? 0u : static_cast<std::uint32_t>(value); }

std::uint32_t SaturatingAdd(std::uint32_t a, std::uint32_t b) {
  return b > UINT32_MAX - a ? UINT32_MAX : a + b;
}

std::uint32_t FloorSub(std::uint32_t a, std::uint32_t b) { return b > a ? 0u : a - b; }

}  // namespace

std::string EncodeMbxStatus(const MbxStatus& status) {
  std::string bytes(kMbxStatusBytes, '\0');
  PutU32(bytes, kFlagsAt, status.flags);
  PutU32(bytes, kSizeAt, status.size_kb);
  PutU32(bytes, kCountAt, status.count);
  PutU32(bytes, kUnseenAt, status.unseen);
  PutU32(bytes, kRecentAt, status.recent);
  PutU32(bytes, kUidValidityAt, status.uidvalidity);
  PutU32(bytes, kCreatedHighAt, status.created_high);
  const auto created = static_cast<std::uint64_t>(status.created);
  PutU32(bytes, kCreatedAt, static_cast<std::uint32_t>(created));
  PutU32(bytes, kCreatedAt + 4, static_cast<std::uint32_t>(created >> 32));
  PutU32(bytes, kLastUidAt, status.lastuid);
  return bytes;
}

bool DecodeMbxStatus(std::string_view bytes, MbxStatus& out) {
  if (bytes.size() < kMbxStatusBytes) return false;
  MbxStatus status;
  status.flags = GetU32(bytes, kFlagsAt);
  status.size_kb = GetU32(bytes, kSizeAt);
  status.count = GetU32(bytes, kCountAt);
  status.unseen = GetU32(bytes, kUnseenAt);
  status.recent = GetU32(bytes, kRecentAt);
  status.uidvalidity = GetU32(bytes, kUidValidityAt);
  status.created_high = GetU32(bytes, kCreatedHighAt);
  status.created = static_cast<std::int64_t>(std::uint64_t{GetU32(bytes, kCreatedAt)} |
                                             (std::uint64_t{GetU32(bytes, kCreatedAt + 4)} << 32));
  status.lastuid = GetU32(bytes, kLastUidAt);
  out = status;
  return true;
}

std::uint32_t SizeInKb(std::int64_t bytes) {
  if (bytes <= 0) return 0;
  const std::uint64_t kb = (static_cast<std::uint64_t>(bytes) + 1023) / 1024;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kb, kMaxMbxSizeKb));
}

MbxStatusFile::MbxStatusFile(const std::string& folder_path)
    : path_(!folder_path.empty() && folder_path.back() == '/' ? folder_path + kMbxStatusFile
                                                              : folder_path + "/" + kMbxStatusFile) {}

bool MbxStatusFile::Exists() const { return platform::FileExists(path_); }

bool MbxStatusFile::Read(MbxStatus& out) const {
  const LockedRecord fd(path_);
  if (!fd) return false;
  bool complete = false;
  std::string bytes = ReadRecord(fd.get(), complete);
  return complete && DecodeMbxStatus(bytes, out);
}

bool MbxStatusFile::Peek(MbxStatus& out) const {
  const platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  bool complete = false;
  std::string bytes = ReadRecord(fd.get(), complete);
  return complete && DecodeMbxStatus(bytes, out);
}

bool MbxStatusFile::Create(const MbxStatus& status) const {
  platform::UniqueFd fd = platform::CreateNewFile(path_);
  if (!fd) return false;
  // A record that is not fully on disk would hand out UIDs again after a crash, so the
  // file only counts as created once its bytes and its name are both synced.
  bool ok = platform::WriteAll(fd.get(), EncodeMbxStatus(status)) && ::fsync(fd.get()) == 0;
  fd.reset();
  const std::string folder = path_.substr(0, path_.rfind('/'));
  ok = ok && platform::SyncFolder(folder.empty() ? "/" : folder);
  if (!ok) {
    int saved = errno;
    ::unlink(path_.c_str());
    errno = saved;
  }
  return ok;
}

bool MbxStatusFile::Update(const std::function<void(MbxStatus&)>& change) const {
  return LockedUpdate(path_, change, false, nullptr);
}

std::uint32_t MbxStatusFile::NextUID() const { return NextUIDs(1); }

std::uint32_t MbxStatusFile::NextUIDs(std::uint32_t count) const {
  return RaiseLastUid([this](const auto& change, MbxStatus* after) { return LockedUpdate(path_, change, true, after); },
                      count);
}

struct MbxStatusHold::Record : LockedRecord {
  using LockedRecord::LockedRecord;
};

MbxStatusHold::MbxStatusHold(const MbxStatusFile& file) : record_(std::make_unique<Record>(file.Path())) {}
MbxStatusHold::~MbxStatusHold() = default;

MbxStatusHold::operator bool() const { return static_cast<bool>(*record_); }

std::uint32_t MbxStatusHold::NextUIDs(std::uint32_t count) {
  if (!*record_) return 0;
  return RaiseLastUid([this](const auto& change, MbxStatus* after) { return UpdateLocked(*record_, change, true, after); },
                      count);
}

bool MbxStatusHold::Update(const std::function<void(MbxStatus&)>& change) {
  return *record_ && UpdateLocked(*record_, change, false, nullptr);
}

bool MbxStatusFile::AddCounts(int count, int unseen, int recent, std::int64_t bytes) const {
  const std::uint32_t add_kb = SizeInKb(bytes);
  return Update([&](MbxStatus& s) {
    s.count = SaturatingAdd(s.count, NonNegative(count));
    s.unseen = std::min(SaturatingAdd(s.unseen, NonNegative(unseen)), s.count);
    s.recent = SaturatingAdd(s.recent, NonNegative(recent));
    s.size_kb = std::min(SaturatingAdd(s.size_kb, add_kb), kMaxMbxSizeKb);
  });
}

bool MbxStatusFile::SubCounts(int count, int unseen, int recent, std::int64_t bytes) const {
  const std::uint32_t sub_kb = SizeInKb(bytes);
  return Update([&](MbxStatus& s) {
    s.count = FloorSub(s.count, NonNegative(count));
    // Unseen never exceeds count, so emptying the folder also clears it.
    s.unseen = std::min(FloorSub(s.unseen, NonNegative(unseen)), s.count);
    s.recent = FloorSub(s.recent, NonNegative(recent));
    s.size_kb = FloorSub(s.size_kb, sub_kb);
    // Rounding each message up means the sum of removals can overtake the counter; a
    // folder that still holds mail must never report an empty size, and an empty folder
    // must never report one.
    if (s.count == 0)
      s.size_kb = 0;
    else if (s.size_kb == 0)
      s.size_kb = 1;
  });
}

}  // namespace fm
