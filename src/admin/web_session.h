#pragma once
// The table of web sessions: a front end logs a user in once over the remote-operation
// service and from then on names the login by its session identifier. Sessions expire
// when idle, survive restarts through "<program folder>/temp/{9D72632B-E23F-485e-85DE-A1B530FDA0E6}"
// (a plain sequence of 184-byte records), and each may own an upload folder (CSessionFile).
//
// Record (184 bytes, little-endian): 0 id (33, NUL-terminated), 33 user (33), 66 domain
// (65, empty for "system"), 131 client IP (37), 168 last access (64-bit seconds since
// 1970), 176 four bytes that stood for the in-memory file store (written as zero, ignored
// when loaded), 180 four zero bytes.
//
// Limits: at most max("webmail/maxsessions", 500) sessions; Get treats a session idle
// longer than max("webmail/sessiontimeout" minutes, 600 s) as gone; FindByOwner and the
// expiry use max("webmail/sessiontimeout", 10) minutes.
//
// Thread-safety: every member may be called from any thread; one mutex guards the table,
// and the housekeeping thread (expiry and saving every 600 s) waits on a condition
// variable, so stopping it is immediate.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/session_file.h"

namespace fm {

class CConfig;

inline constexpr std::size_t kSessionRecordSize = 184;
inline constexpr std::size_t kSessionIdMax = 32;
inline constexpr int kMinMaxSessions = 500;
inline constexpr std::int64_t kMinGetIdleSeconds = 600;
inline constexpr int kMinExpiryMinutes = 10;
inline constexpr std::int64_t kHousekeepingSeconds = 600;
inline constexpr const char* kSessionFileName = "{9D72632B-E23F-485e-85DE-A1B530FDA0E6}";

struct SessionRecord {
  std::string id;
  std::string user;
  std::string domain;
  std::string ip;
  std::int64_t last_access = 0;
};

// The 184 bytes of `record` (fields cut to their widths).
std::string EncodeSessionRecord(const SessionRecord& record);
// False when `bytes` is not 184 bytes or a text field lacks its NUL.
bool DecodeSessionRecord(std::string_view bytes, SessionRecord& out);
// Identifiers name folders: 1 to 32 letters and digits.
bool IsValidSessionId(std::string_view id);

class CSession {
 public:
  // The upload folder of a session's owner (the parent of the per-session folders), or ""
  // when the owner has none (the account does not exist). Also decides which sessions a
  // restart keeps.
  using FileStoreOf = std::function<std::string(const SessionRecord&)>;

  // Loads `persistence_path` (keeping only sessions whose owner still has a file store),
  // expires and saves. `now` gives seconds since 1970 (the system clock when empty).
  CSession(const CConfig& config, std::string persistence_path, FileStoreOf file_store_of,
           std::function<std::int64_t()> now = {});
  // Stops the housekeeping thread.
  ~CSession();

  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  // Starts the thread that expires and saves every kHousekeepingSeconds.
  void StartHousekeeping();

  // False when the table is full, the identifier is invalid or exists already.
  bool Create(SessionRecord record);
  // Stamps and copies out a live session; removes an idle one (false).
  bool Get(std::string_view id, SessionRecord& out);
  // The identifier of the live session of this owner and address ("" when none).
  std::string FindByOwner(std::string_view domain, std::string_view user, std::string_view ip);
  // Drops the session and its uploads and saves the table. False when there was none.
  bool Remove(std::string_view id);
  // "<ip>:<id>#<user>@<domain>\r\n" (or without "@<domain>") per session, oldest first.
  std::string List();
  // The upload folder of a live session; null when it has none or does not exist.
  std::shared_ptr<CSessionFile> Files(std::string_view id);
  std::size_t Count();

  // Removes sessions idle past the expiry limit and rewrites the persistence file.
  void ExpireAndSave();

 private:
  struct Entry {
    SessionRecord record;
    std::shared_ptr<CSessionFile> files;
  };

  void Load();
  void ExpireLocked(std::int64_t now);
  void SaveLocked();
  std::shared_ptr<CSessionFile> FilesFor(const SessionRecord& record) const;
  std::int64_t Now() const;
  std::int64_t ExpirySeconds() const;
  void Housekeeping();

  const CConfig& config_;
  std::string path_;
  FileStoreOf file_store_of_;
  std::function<std::int64_t()> now_;

  std::mutex mutex_;
  std::vector<Entry> sessions_;  // creation order
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fm
