#pragma once
// The message archive: every message handed over gets a file in "archivetemp" under the
// program folder, and one background worker loads those files into the archive tables
// ("fms_archive", one row per message; "fms_archive_owner", one row per party), applies
// the spam marks reported later, and runs the retention rules about once an hour.
// Delivery never waits for the database: handing a message over is a second name for its
// queue file (a copy where that cannot be), and while the database is down the files wait
// (they survive restarts). The files waiting are bounded; past `capacity` messages are not
// archived, and their count goes to the error log.
//
// Thread-safety: Add and MarkSpam from any thread; only the worker uses the connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/message_archive.h"
#include "integrations/archive_sql.h"
#include "integrations/busy_machine_gate.h"
#include "platform/odbc.h"

namespace fm {

class CConfig;
class CEventLog;

struct ArchiveOptions {
  std::chrono::milliseconds retry_delay{10000};  // after a file that could not be stored
  std::chrono::minutes retention_interval{60};
  std::size_t capacity = 100000;  // files waiting in "archivetemp", spam marks waiting
  int timeout_seconds = 10;
  // Whether messages are loaded only while the machine has processor time to spare
  // (busy_machine_gate.h); for the server's own archive.
  bool yield_to_busy_machine = false;
};

class CArchive : public IMessageArchive {
 public:
  using Options = ArchiveOptions;
  // `is_local_domain` tells whether a domain is one of this server's.
  CArchive(const CConfig& config, CEventLog& log, std::function<bool(const std::string&)> is_local_domain,
           Options options = {});
  ~CArchive() override;
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  void Add(const std::string& path, const std::string& spare_folder) override;
  void MarkSpam(std::string_view header) override;
  // Queues "UPDATE fms_archive SET is_spam = 1" for the message `identity`.
  void MarkSpamIdentity(std::string identity);

  // Messages and marks waiting, the ones in hand included.
  std::size_t Pending() const;
  // Blocks until nothing waits or `timeout` passed; true when nothing waits.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  enum class Placed { kDone, kNameTaken, kFailed };
  bool Enabled() const;
  // Puts message `path` into the folder as `stem`".eml": a hard link, or else a copy.
  Placed Link(const std::string& path, const std::string& stem, bool& linkable);
  Placed Copy(const std::string& path, const std::string& stem);
  void Run();
  // One pass: the files, then the marks taken before them, then retention when due.
  void Pass(std::unique_lock<std::mutex>& lock);
  bool Connect();
  // Stores the files in one transaction and deletes them; on failure nothing is stored and
  // the index of the file that failed is returned (the connection is gone when it broke).
  std::optional<std::size_t> StoreBatch(const std::vector<std::string>& paths);
  void StoreMessage(const std::string& message);
  bool ApplyMarks(std::deque<std::string>& marks);
  void ApplyRetention();
  void ReportDrops(std::unique_lock<std::mutex>& lock);

  const CConfig& config_;
  CEventLog& log_;
  std::function<bool(const std::string&)> is_local_domain_;
  Options options_;
  std::string folder_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t files_ = 0;  // waiting in the folder
  // Linked files whose inode goes back to a queue folder once archived, by path: a file
  // made and freed per message costs every later new file on ext4 without a journal.
  std::unordered_map<std::string, std::string> spare_folders_;
  std::deque<std::string> marks_;
  std::size_t dropped_ = 0;
  int counter_ = 0;
  bool wake_ = true;
  bool busy_ = false;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::time_point retention_due_{};
  // worker thread only
  CBusyMachineGate gate_;
  std::unique_ptr<platform::OdbcConnection> connection_;
  std::string opened_with_;
  SqlDialect dialect_ = SqlDialect::kOther;
  std::thread thread_;
};

}  // namespace fm
