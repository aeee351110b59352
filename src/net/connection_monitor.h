#pragma once
// The table of open connections of every service. Listeners check their limits against
// it, the administration service lists and disconnects connections through it, and its
// sweep thread closes connections that are idle or open too long. Connections that stay
// in the table after their socket was closed are leaks; when more than 64 pile up the
// process ends (the supervisor restarts it) rather than run on with a broken service.
//
// Thread-safety: every member may be called from any thread. Sessions stamp their own
// record (last activity) without the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/swmrg.h"

namespace fm {

class CConfig;
class CEventLog;

inline constexpr int kMaxDeadConnections = 64;
inline constexpr std::chrono::seconds kSweepInterval{5};

struct ConnectionRecord {
  std::string peer_ip;
  std::string service;
  std::string id;           // the peer's port number as decimal text
  std::string description;  // set by the session (the logged-in user), guarded by the monitor's lock
  std::chrono::system_clock::time_point start;
  std::atomic<int64_t> last_activity;  // seconds since the epoch
  std::atomic<bool> dead{false};
  std::atomic<int> socket{-1};  // -1 once the monitor has shut it down

  // Called by the session whenever data arrives.
  void Touch();
};

class CConnectionMonitor {
 public:
  // Starts the sweep thread, which runs every `sweep_interval`.
  CConnectionMonitor(const CConfig& config, CEventLog& log,
                     std::chrono::milliseconds sweep_interval = kSweepInterval);
  ~CConnectionMonitor();

  CConnectionMonitor(const CConnectionMonitor&) = delete;
  CConnectionMonitor& operator=(const CConnectionMonitor&) = delete;

  // A new record with both times set to now. The record stays valid until Remove or Clear.
  ConnectionRecord* Add(std::string_view ip, std::string_view service, std::string_view id, int socket);
  // Removes the record whose IP and id match (without regard to case) and writes the
  // SMTP or POP3 connection journal for it.
  void Remove(std::string_view ip, std::string_view service, std::string_view id);
  // Records of `service` that are not dead, only those from `ip` when it is not empty.
  // With an empty service: every record of every service, dead ones included.
  int Count(std::string_view service = {}, std::string_view ip = {}) const;
  // A non-empty text shorter than 260 characters replaces the description.
  void SetDescription(std::string_view ip, std::string_view service, std::string_view id, std::string_view text);
  // `key` is "<id>" or "<id>+<description>". Shuts the connection's socket down (its
  // session then ends and removes the record) and marks the record dead.
  void Disconnect(std::string_view ip, std::string_view service, std::string_view key);
  // While an SMTP session works on a received message its connection is busy and the
  // sweep leaves it alone. MarkBusy returns 1 when an smtpd record holds `socket`.
  int MarkBusy(int socket);
  void ClearBusy(int socket);
  // "<ip>:<id>+<description>/<seconds>s\r\n" (or "<ip>:<id>+<seconds>s\r\n" without a
  // description) per live record; with an empty service, smtpd, pop3d, rocd and imap4d
  // in that order.
  std::string List(std::string_view service = {}) const;
  // Removes every record of the service (of all services when empty).
  void Clear(std::string_view service = {});

  // One sweep: closes idle and over-long connections and ends the process when more
  // than kMaxDeadConnections dead records remain. The thread calls it every interval.
  void Sweep();

 private:
  using RecordList = std::list<std::unique_ptr<ConnectionRecord>>;
  RecordList& ListOf(std::string_view service);
  const RecordList& ListOf(std::string_view service) const;
  int DeadCount(RecordList& list, int64_t now);
  void SweepLoop(std::chrono::milliseconds interval);

  const CConfig& config_;
  CEventLog& log_;
  mutable CSWMRG lock_;
  RecordList smtpd_, pop3d_, rocd_, imap4d_;
  std::set<int> busy_;

  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool stop_ = false;
  std::thread sweep_thread_;
};

}  // namespace fm
