/*
 * Holds idle outbound SMTP connections, keyed by lower-cased domain and host, for later deliveries
 * to the same destination. Put parks a connection, evicting the oldest entry for that destination
 * beyond kMaxIdlePerDestination and the oldest overall beyond kMaxIdle; Take returns the most
 * recently parked match unless it has been idle for kIdleLimit. A sweeper thread, started in the
 * constructor, sleeps until the earliest expiry and collects expired entries. entries_ and the
 * per-destination counts in idle_ change together under mutex_, and connections are closed only
 * after the lock is released.
 */
#include "delivery/outbound_connections.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <iterator>

#include "core/text_util.h"

namespace fm {

namespace {

// A polite QUIT must not hold a delivery worker or the sweeper for long.
constexpr int kQuitWaitMs = 2000;

ssize_t WriteAll(CachedConnection& connection, std::string_view text) {
  if (connection.tls.Active()) return connection.tls.Write(text.data(), text.size());
  // MSG_NOSIGNAL prevents SIGPIPE when the peer has gone, and MSG_DONTWAIT keeps the write from
  // blocking.
  return ::send(connection.socket.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

COutboundConnections::COutboundConnections() : sweeper_([this] { Sweep(); }) {}

COutboundConnections::~COutboundConnections() {
  std::vector<CachedConnection> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The entries are moved out under the lock, and the sweeper is joined before they are closed,
    // so the sweeper never touches them.
    left.swap(entries_);
  }
  wake_.notify_all();
  sweeper_.join();
  for (CachedConnection& connection : left) Close(connection);
}

std::string COutboundConnections::Key(const std::string& domain, const std::string& host) {
  return ToLowerAscii(domain) + "/" + ToLowerAscii(host);
}

void COutboundConnections::LowerCount(const CachedConnection& connection) {
  auto it = idle_.find(Key(connection.domain, connection.host));
  if (it == idle_.end()) return;
  // A count that reaches zero is erased, so IdleCount reports 0 through the missing key.
  if (--it->second <= 0) idle_.erase(it);
}

// An empty key matches any entry, which evicts the oldest entry overall.
void COutboundConnections::EvictOldest(const std::string& key, std::vector<CachedConnection>& out) {
  // Entries are kept in the order they were parked.
  auto it = entries_.begin();
  while (it != entries_.end() && !key.empty() && Key(it->domain, it->host) != key) ++it;
  if (it == entries_.end()) return;
  LowerCount(*it);
  out.push_back(std::move(*it));
  entries_.erase(it);
}

std::optional<CachedConnection> COutboundConnections::Take(const std::string& domain, const std::string& host) {
  std::optional<CachedConnection> taken;
  {
    std::lock_guard lock(mutex_);
    // The search runs from the newest entry; std::next(it).base() turns the reverse iterator into
    // a forward one at the same element.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!EqualsIgnoreCase(it->domain, domain) || !EqualsIgnoreCase(it->host, host)) continue;
      taken.emplace(std::move(*it));
      entries_.erase(std::next(it).base());
      LowerCount(*taken);
      break;
    }
  }
  // An entry found past its idle limit is closed here, outside the lock, and the caller gets
  // nothing.
  if (taken && std::chrono::steady_clock::now() - taken->put >= kIdleLimit) {
    Close(*taken);
    taken.reset();
  }
  return taken;
}

void COutboundConnections::Put(CachedConnection connection) {
  std::vector<CachedConnection> evicted;
  {
    std::lock_guard lock(mutex_);
    connection.put = std::chrono::steady_clock::now();
    const std::string key = Key(connection.domain, connection.host);
    entries_.push_back(std::move(connection));
    // The new entry is pushed before this check, so eviction removes an older entry for the same
    // destination.
    if (++idle_[key] > kMaxIdlePerDestination) EvictOldest(key, evicted);
    if (entries_.size() > kMaxIdle) EvictOldest("", evicted);
  }
  wake_.notify_all();
  for (CachedConnection& old : evicted) Close(old);
}

int COutboundConnections::IdleCount(const std::string& domain, const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(Key(domain, host));
  return it == idle_.end() ? 0 : it->second;
}

void COutboundConnections::Close(CachedConnection& connection) {
  if (!connection.socket) return;
  if (WriteAll(connection, "QUIT\r\n") > 0) {
    // The answer is read so the server sees an orderly end; what it says changes nothing.
    pollfd entry{connection.socket.get(), POLLIN, 0};
    // TLS may already hold buffered data; otherwise the reply is awaited for up to kQuitWaitMs
    // (2000 ms).
    if (connection.tls.Pending() || ::poll(&entry, 1, kQuitWaitMs) > 0) {
      char reply[512];
      if (connection.tls.Active()) {
        connection.tls.Read(reply, sizeof reply);
      } else {
        ::recv(connection.socket.get(), reply, sizeof reply, MSG_DONTWAIT);
      }
    }
  }
  connection.tls.Shutdown();
  ::shutdown(connection.socket.get(), SHUT_RDWR);
  connection.socket.reset();
}

void COutboundConnections::Sweep() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto oldest = entries_.front().put;
    for (const CachedConnection& entry : entries_) oldest = std::min(oldest, entry.put);
    // A notify from Put or the destructor, or a spurious wakeup, restarts the loop so the earliest
    // expiry is recomputed.
    if (wake_.wait_until(lock, oldest + kIdleLimit) == std::cv_status::no_timeout) continue;
    std::vector<CachedConnection> expired;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->put >= kIdleLimit) {
        LowerCount(*it);
        expired.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // Closing outside the lock keeps Take and Put from waiting on QUIT replies.
    lock.unlock();
    for (CachedConnection& connection : expired) Close(connection);
    lock.lock();
  }
}

}  // namespace fm
