/*
 * Keeps the web-session table in memory behind one mutex and mirrors it to a file of fixed
 * 184-byte records. The constructor loads the file, drops unusable or ownerless records, then
 * expires and rewrites it. Create appends one record to the file. Remove, expiry and the
 * housekeeping thread rewrite the whole file from the table. Get and FindByOwner only update
 * last-access times in memory, so those stamps reach the disk at the next full rewrite.
 */
#include "admin/web_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>

#include "core/config.h"
#include "core/text_util.h"
#include "platform/file_util.h"
#include "platform/unique_fd.h"

namespace fm {

namespace {

struct Field {
  std::size_t offset;
  std::size_t width;
};
// The widths include the terminating NUL, so the id holds at most 32 characters, the user 32, the
// domain 64 and the IP 36.
constexpr Field kId{0, 33};
constexpr Field kUser{33, 33};
constexpr Field kDomain{66, 65};
constexpr Field kIp{131, 37};
constexpr std::size_t kTimeOffset = 168;

void Put(std::string& out, Field field, std::string_view text) {
  // Copies at most width-1 bytes into the zero-filled buffer, so the last byte of every field
  // stays NUL. A 40-character id keeps its first 32.
  const std::size_t used = std::min(text.size(), field.width - 1);
  std::memcpy(out.data() + field.offset, text.data(), used);
}

bool GetField(std::string_view bytes, Field field, std::string& out) {
  const std::string_view area = bytes.substr(field.offset, field.width);
  const std::size_t end = area.find('\0');
  // A field without a NUL inside its width means the record is damaged.
  if (end == std::string_view::npos) return false;
  out.assign(area.substr(0, end));
  return true;
}

}  // namespace

std::string EncodeSessionRecord(const SessionRecord& record) {
  std::string out(kSessionRecordSize, '\0');
  Put(out, kId, record.id);
  Put(out, kUser, record.user);
  Put(out, kDomain, record.domain);
  Put(out, kIp, record.ip);
  auto time = static_cast<std::uint64_t>(record.last_access);
  // The time is stored low byte first in bytes 168 to 175. Bytes 176 to 183 are left zero.
  for (int i = 0; i < 8; ++i) out[kTimeOffset + i] = static_cast<char>(time >> (8 * i));
  return out;
}

bool DecodeSessionRecord(std::string_view bytes, SessionRecord& out) {
  if (bytes.size() != kSessionRecordSize) return false;
  if (!GetField(bytes, kId, out.id) || !GetField(bytes, kUser, out.user) || !GetField(bytes, kDomain, out.domain) ||
      !GetField(bytes, kIp, out.ip))
    return false;
  std::uint64_t time = 0;
  for (int i = 7; i >= 0; --i) time = (time << 8) | static_cast<unsigned char>(bytes[kTimeOffset + i]);
  out.last_access = static_cast<std::int64_t>(time);
  return true;
}

bool IsValidSessionId(std::string_view id) {
  return !id.empty() && id.size() <= kSessionIdMax &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

CSession::CSession(const CConfig& config, std::string persistence_path, FileStoreOf file_store_of,
                   std::function<std::int64_t()> now)
    : config_(config), path_(std::move(persistence_path)), file_store_of_(std::move(file_store_of)),
      now_(std::move(now)) {
  // Load must run before ExpireAndSave so that loaded sessions already past the limit are deleted
  // along with their upload folders.
  Load();
  // The rewrite also drops from the file any records that Load skipped.
  ExpireAndSave();
}

CSession::~CSession() {
  {
    // stop_ is set under the mutex so the housekeeping wait predicate cannot miss it between
    // checking and sleeping.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::int64_t CSession::Now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t CSession::ExpirySeconds() const {
  // The configured minutes are raised to at least 10 and then turned into seconds. A setting of 5
  // gives 600 and a setting of 30 gives 1800.
  return std::int64_t{std::max(config_.GetInt("webmail/sessiontimeout"), kMinExpiryMinutes)} * 60;
}

std::shared_ptr<CSessionFile> CSession::FilesFor(const SessionRecord& record) const {
  const std::string folder = file_store_of_ ? file_store_of_(record) : std::string();
  // An empty folder from the callback means the owner has no file store, so the session gets no
  // upload folder.
  if (folder.empty()) return nullptr;
  return std::make_shared<CSessionFile>(folder + "/" + record.id);
}

void CSession::Load() {
  std::string data;
  if (platform::ReadWholeFile(path_, data) != platform::ReadStatus::kOk) return;
  std::lock_guard lock(mutex_);
  // Reads only whole records, so a partial record at the end of the file is ignored.
  for (std::size_t at = 0; at + kSessionRecordSize <= data.size(); at += kSessionRecordSize) {
    SessionRecord record;
    if (!DecodeSessionRecord(std::string_view(data).substr(at, kSessionRecordSize), record)) continue;
    if (!IsValidSessionId(record.id)) continue;
    auto files = FilesFor(record);
    // Load drops a session whose owner has no store, although Create accepts such a session with a
    // null folder.
    if (!files) continue;  // the owner is gone
    // When an id appears twice, the first record read is kept.
    const bool duplicate = std::any_of(sessions_.begin(), sessions_.end(),
                                       [&](const Entry& entry) { return entry.record.id == record.id; });
    if (!duplicate) sessions_.push_back({std::move(record), std::move(files)});
  }
}

void CSession::SaveLocked() {
  // An empty table deletes the file instead of leaving an empty one.
  if (sessions_.empty()) {
    ::unlink(path_.c_str());
    return;
  }
  std::string data;
  data.reserve(sessions_.size() * kSessionRecordSize);
  for (const Entry& entry : sessions_) data += EncodeSessionRecord(entry.record);
  const auto slash = path_.rfind('/');
  if (slash != std::string::npos) platform::MakeFolders(path_.substr(0, slash));
  platform::WriteFileDurable(path_, data);
}

void CSession::ExpireLocked(std::int64_t now) {
  const std::int64_t limit = ExpirySeconds();
  std::erase_if(sessions_, [&](const Entry& entry) {
    // A session idle exactly for the limit is still kept. Only a strictly larger gap removes it.
    if (now - entry.record.last_access <= limit) return false;
    if (entry.files) entry.files->RemoveAll();
    return true;
  });
}

void CSession::ExpireAndSave() {
  std::lock_guard lock(mutex_);
  ExpireLocked(Now());
  SaveLocked();
}

void CSession::StartHousekeeping() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread(&CSession::Housekeeping, this);
}

void CSession::Housekeeping() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // wait_for releases the mutex while sleeping. It returns true only when stop_ has been set,
    // which ends the thread. A timeout returns false and leads to expiry and a full save.
    if (wake_.wait_for(lock, std::chrono::seconds(kHousekeepingSeconds), [this] { return stop_; })) break;
    ExpireLocked(Now());
    SaveLocked();
  }
}

bool CSession::Create(SessionRecord record) {
  if (!IsValidSessionId(record.id)) return false;
  std::lock_guard lock(mutex_);
  // The configured maximum is raised to at least 500.
  const std::size_t limit = static_cast<std::size_t>(std::max(config_.GetInt("webmail/maxsessions"), kMinMaxSessions));
  if (sessions_.size() >= limit) return false;
  for (const Entry& entry : sessions_)
    if (entry.record.id == record.id) return false;
  // The stamp is taken before encoding, so the appended record carries the creation time.
  record.last_access = Now();
  auto files = FilesFor(record);
  const std::string bytes = EncodeSessionRecord(record);
  sessions_.push_back({std::move(record), std::move(files)});
  const auto slash = path_.rfind('/');
  if (slash != std::string::npos) platform::MakeFolders(path_.substr(0, slash));
  // Only the new record is appended rather than rewriting the file. Its result is ignored, so
  // Create succeeds even when the file cannot be written.
  platform::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, platform::kPrivateFileMode));
  if (fd) platform::WriteAll(fd.get(), bytes);
  return true;
}

bool CSession::Get(std::string_view id, SessionRecord& out) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  // Seconds from the setting, with a floor of 600.
  const std::int64_t limit =
      std::max<std::int64_t>(std::int64_t{config_.GetInt("webmail/sessiontimeout")} * 60, kMinGetIdleSeconds);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->record.id != id) continue;
    if (now - it->record.last_access > limit) {
      if (it->files) it->files->RemoveAll();
      sessions_.erase(it);
      return false;
    }
    // The new time stays in memory until the next full save.
    it->record.last_access = now;
    out = it->record;
    return true;
  }
  return false;
}

std::string CSession::FindByOwner(std::string_view domain, std::string_view user, std::string_view ip) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = Now();
  const std::int64_t limit = ExpirySeconds();
  std::string found;
  // Matching ignores case in domain, user and IP. Each live match is stamped, and the last one,
  // which is the newest by creation order, is returned.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const SessionRecord& record = it->record;
    if (!EqualsIgnoreCase(record.domain, domain) || !EqualsIgnoreCase(record.user, user) || !EqualsIgnoreCase(record.ip, ip))
      continue;
    if (now - record.last_access > limit) {
      if (it->files) it->files->RemoveAll();
      sessions_.erase(it);
      // erase invalidates `it`, so the search stops here and returns any id found before the idle
      // entry.
      break;
    }
    it->record.last_access = now;
    found = record.id;
  }
  return found;
}

bool CSession::Remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->record.id != id) continue;
    if (it->files) it->files->RemoveAll();
    sessions_.erase(it);
    SaveLocked();  // an ended session must not come back with a restart
    return true;
  }
  return false;
}

std::string CSession::List() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const Entry& entry : sessions_) {
    const SessionRecord& r = entry.record;
    text += r.ip + ":" + r.id + "#" + r.user;
    if (!r.domain.empty()) text += "@" + r.domain;
    text += "\r\n";
  }
  return text;
}

// Returns the shared pointer, so a caller's CSessionFile object stays usable after the session
// leaves the table.
std::shared_ptr<CSessionFile> CSession::Files(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : sessions_)
    if (entry.record.id == id) return entry.files;
  return nullptr;
}

std::size_t CSession::Count() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace fm
