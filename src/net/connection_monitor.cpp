/*
 * Tracks open sessions of four services so they can be counted, listed, described and
 * disconnected, and a background thread ends idle or overlong ones. Records live in per-service
 * lists behind a reader-writer lock, and sessions hold the raw pointer returned by Add until
 * Remove. Disconnecting shuts the socket down instead of closing it, and SMTP sockets marked busy
 * are left out of the sweep. The process ends when too many records remain whose sockets were
 * already shut down.
 */
#include "net/connection_monitor.h"

#include <sys/socket.h>

#include <cstdio>

#include "core/config.h"
#include "core/event_log.h"
#include "core/exit_codes.h"
#include "core/text_util.h"

namespace fm {

namespace {

// Descriptions of this size or longer are ignored.
constexpr std::size_t kMaxDescription = 260;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shuts the socket down instead of closing it: the session that owns the descriptor sees
// the end on its I/O thread and closes it there, so the number is never reused under it.
void ShutDown(ConnectionRecord& record) {
  // exchange leaves -1 behind, so only the first caller shuts a socket down and later sweeps see
  // it as already shut.
  int socket = record.socket.exchange(-1);
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace

void ConnectionRecord::Touch() { last_activity.store(NowSeconds(), std::memory_order_relaxed); }

CConnectionMonitor::CConnectionMonitor(const CConfig& config, CEventLog& log, std::chrono::milliseconds interval)
    : config_(config), log_(log), sweep_thread_(&CConnectionMonitor::SweepLoop, this, interval) {}

// stop_ is set under the mutex the sweep thread waits on, so the wakeup cannot be missed before
// join.
CConnectionMonitor::~CConnectionMonitor() {
  {
    std::lock_guard lock(sweep_mutex_);
    stop_ = true;
  }
  sweep_wake_.notify_all();
  sweep_thread_.join();
}

// Any unknown service name falls through to the imap4d list.
CConnectionMonitor::RecordList& CConnectionMonitor::ListOf(std::string_view service) {
  if (service == "smtpd") return smtpd_;
  if (service == "pop3d") return pop3d_;
  if (service == "rocd") return rocd_;
  return imap4d_;
}

const CConnectionMonitor::RecordList& CConnectionMonitor::ListOf(std::string_view service) const {
  return const_cast<CConnectionMonitor*>(this)->ListOf(service);
}

// Address, service and id are cut to 32 bytes; the record is built before the lock is taken, and
// its pointer stays valid until Remove erases it.
ConnectionRecord* CConnectionMonitor::Add(std::string_view ip, std::string_view service, std::string_view id,
                                          int socket) {
  auto record = std::make_unique<ConnectionRecord>();
  record->peer_ip = ip.substr(0, 32);
  record->service = service.substr(0, 32);
  record->id = id.substr(0, 32);
  record->start = std::chrono::system_clock::now();
  record->last_activity = NowSeconds();
  record->socket = socket;
  ConnectionRecord* raw = record.get();
  CSafeLocker lock(lock_, CSafeLocker::kWrite);
  ListOf(service).push_back(std::move(record));
  return raw;
}

// Only the first record matching address and id (case ignored) is taken; logging and destruction
// of the record happen after the lock is released.
void CConnectionMonitor::Remove(std::string_view ip, std::string_view service, std::string_view id) {
  std::unique_ptr<ConnectionRecord> removed;
  {
    CSafeLocker lock(lock_, CSafeLocker::kWrite);
    RecordList& list = ListOf(service);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!EqualsIgnoreCase((*it)->peer_ip, ip) || !EqualsIgnoreCase((*it)->id, id)) continue;
      removed = std::move(*it);
      list.erase(it);
      break;
    }
    if (removed) busy_.erase(removed->socket.load());
  }
  if (!removed) return;
  if (removed->service == "smtpd") log_.SmtpConnection(removed->peer_ip, removed->start);
  if (removed->service == "pop3d") log_.Pop3Connection(removed->peer_ip, removed->start);
}

int CConnectionMonitor::Count(std::string_view service, std::string_view ip) const {
  CSafeLocker lock(lock_, CSafeLocker::kRead);
  // With no service, the total size of all lists, dead records included; otherwise only live
  // records, matched on the exact address when one is given.
  if (service.empty()) return static_cast<int>(smtpd_.size() + pop3d_.size() + rocd_.size() + imap4d_.size());
  int count = 0;
  for (const auto& record : ListOf(service))
    if (!record->dead && (ip.empty() || record->peer_ip == ip)) ++count;
  return count;
}

void CConnectionMonitor::SetDescription(std::string_view ip, std::string_view service, std::string_view id,
                                        std::string_view text) {
  if (text.empty() || text.size() >= kMaxDescription) return;
  CSafeLocker lock(lock_, CSafeLocker::kWrite);
  for (auto& record : ListOf(service))
    if (EqualsIgnoreCase(record->peer_ip, ip) && EqualsIgnoreCase(record->id, id)) record->description = text;
}

void CConnectionMonitor::Disconnect(std::string_view ip, std::string_view service, std::string_view key) {
  // A key as List writes it, "id+description/secondss", is cut at "+": "42+login/10s" gives id
  // "42".
  std::string_view id = key.substr(0, key.find('+'));
  CSafeLocker lock(lock_, CSafeLocker::kWrite);
  // Every matching record is marked dead, not just the first.
  for (auto& record : ListOf(service)) {
    if (!EqualsIgnoreCase(record->peer_ip, ip) || !EqualsIgnoreCase(record->id, id)) continue;
    busy_.erase(record->socket.load());
    ShutDown(*record);
    record->dead = true;
  }
}

// Only SMTP sessions are looked up; returns 1 when the socket belongs to one, else 0.
int CConnectionMonitor::MarkBusy(int socket) {
  CSafeLocker lock(lock_, CSafeLocker::kWrite);
  for (const auto& record : smtpd_) {
    if (record->socket.load() != socket) continue;
    busy_.insert(socket);
    return 1;
  }
  return 0;
}

void CConnectionMonitor::ClearBusy(int socket) {
  CSafeLocker lock(lock_, CSafeLocker::kWrite);
  busy_.erase(socket);
}

std::string CConnectionMonitor::List(std::string_view service) const {
  if (service.empty()) return List("smtpd") + List("pop3d") + List("rocd") + List("imap4d");
  std::string text;
  const auto now = std::chrono::system_clock::now();
  CSafeLocker lock(lock_, CSafeLocker::kRead);
  for (const auto& record : ListOf(service)) {
    if (record->dead) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - record->start).count();
    text += record->peer_ip;
    text += ':';
    text += record->id;
    text += '+';
    if (!record->description.empty()) {
      text += record->description;
      text += '/';
    }
    text += std::to_string(seconds);
    text += "s\r\n";
  }
  return text;
}

void CConnectionMonitor::Clear(std::string_view service) {
  CSafeLocker lock(lock_, CSafeLocker::kWrite);
  // Clearing a single service leaves busy_ alone; only clearing everything empties it.
  if (!service.empty()) {
    ListOf(service).clear();
    return;
  }
  smtpd_.clear();
  pop3d_.clear();
  rocd_.clear();
  imap4d_.clear();
  busy_.clear();
}

// A record idle past <service>/timeout is counted only when its socket was already shut down,
// otherwise it is shut down now and counted on a later sweep; with timeout 300, last activity 1000
// and now 1400, idle 400 exceeds it. Sessions older than <service>/sessiontimeout are shut down
// but never counted.
int CConnectionMonitor::DeadCount(RecordList& list, int64_t now) {
  int dead = 0;
  for (auto& record : list) {
    if (record->service == "smtpd" && busy_.contains(record->socket.load())) continue;
    const int64_t idle = now - record->last_activity.load();
    const int64_t age = now - std::chrono::duration_cast<std::chrono::seconds>(record->start.time_since_epoch()).count();
    if (idle > config_.GetInt(record->service + "/timeout")) {
      record->dead = true;
      if (record->socket.load() < 0)
        ++dead;
      else
        ShutDown(*record);
    } else if (age > config_.GetInt(record->service + "/sessiontimeout")) {
      record->dead = true;
      ShutDown(*record);
    }
  }
  return dead;
}

void CConnectionMonitor::Sweep() {
  int dead = 0;
  {
    CSafeLocker lock(lock_, CSafeLocker::kRead);
    const int64_t now = NowSeconds();
    dead = DeadCount(rocd_, now) + DeadCount(imap4d_, now) + DeadCount(pop3d_, now) + DeadCount(smtpd_, now);
  }
  // The exit happens after the lock is released.
  if (dead > kMaxDeadConnections) EndProcess(ExitReason::kDeadSockets, "Too many dead sockets in service, clear now");
}

void CConnectionMonitor::SweepLoop(std::chrono::milliseconds interval) {
  std::unique_lock lock(sweep_mutex_);
  // The predicate turns true once stop_ is set, which ends the loop; a timed-out wait returns
  // false and runs a sweep, with the mutex released so the destructor can set stop_ meanwhile.
  while (!sweep_wake_.wait_for(lock, interval, [this] { return stop_; })) {
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

}  // namespace fm
