#pragma once
// The outbound connection cache: a connection to a remote server that just took a
// message is parked here for a while, so the next message to the same domain and host
// skips the connect, greeting, TLS handshake and EHLO at the price of one RSET. Each
// delivery worker running to a destination parks its connection when done, so several
// are kept per destination (domain and host), up to kMaxIdlePerDestination and kMaxIdle
// in all; the oldest goes first. None is kept longer than kIdleLimit: a remote server
// times idle clients out on its own, and a connection it dropped is worth nothing.
//
// Owned by the server root and shared by every delivery worker. The lock is held only to
// change the list; saying QUIT to an evicted or expired connection (which talks to the
// server) happens outside it. A sweeper thread closes expired entries; it sleeps until
// the oldest entry expires, and without entries it sleeps until one arrives.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls_client.h"
#include "platform/unique_fd.h"

namespace fm {

struct CachedConnection {
  platform::UniqueFd socket;
  platform::TlsClient tls;  // inactive for a plain connection
  std::string domain;       // the recipient domain it was used for
  std::string host;         // the host entry it was made to
  int messages = 0;         // messages sent over it so far
  std::chrono::steady_clock::time_point put{};
};

class COutboundConnections {
 public:
  static constexpr std::chrono::seconds kIdleLimit{30};
  // More than the deliveries that run to one destination at once would never be taken.
  static constexpr int kMaxIdlePerDestination = 32;
  static constexpr std::size_t kMaxIdle = 256;

  COutboundConnections();
  // Closes every parked connection.
  ~COutboundConnections();
  COutboundConnections(const COutboundConnections&) = delete;
  COutboundConnections& operator=(const COutboundConnections&) = delete;

  // Takes out the connection parked last for `domain` and `host` (both compared without
  // regard to case): the newest is the least likely to have been timed out by the
  // server. One parked for kIdleLimit or more is closed instead of returned.
  std::optional<CachedConnection> Take(const std::string& domain, const std::string& host);
  // Parks `connection` (its time is set here); the oldest of its destination, or of
  // all, is closed when a limit is passed.
  void Put(CachedConnection connection);
  // Idle connections parked for `domain` and `host`, as the traffic rules count them.
  int IdleCount(const std::string& domain, const std::string& host) const;

  // Says QUIT (waiting briefly for the answer), ends TLS and closes the socket.
  static void Close(CachedConnection& connection);

 private:
  static std::string Key(const std::string& domain, const std::string& host);
  void LowerCount(const CachedConnection& connection);
  // Moves the oldest entry with `key` (any, when empty) into `out`.
  void EvictOldest(const std::string& key, std::vector<CachedConnection>& out);
  void Sweep();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<CachedConnection> entries_;
  std::map<std::string, int> idle_;
  std::thread sweeper_;
};

}  // namespace fm
