#pragma once
// The outbound connection cache: a connection to a remote server that just took a
// message is parked here for a while, so the next message to the same domain and host
// skips the connect, greeting, TLS handshake and EHLO at the price of one RSET. At most
// one idle connection is kept, and none longer than kIdleLimit: a remote server times
// idle clients out on its own, and a connection it dropped is worth nothing.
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

  COutboundConnections();
  // Closes every parked connection.
  ~COutboundConnections();
  COutboundConnections(const COutboundConnections&) = delete;
  COutboundConnections& operator=(const COutboundConnections&) = delete;

  // Takes out the first connection made to `host` for `domain` (both compared without
  // regard to case). One parked for kIdleLimit or more is closed instead of returned.
  std::optional<CachedConnection> Take(const std::string& domain, const std::string& host);
  // Parks `connection` (its time is set here); an older one is closed.
  void Put(CachedConnection connection);
  // Idle connections parked for `domain` and `host`, as the traffic rules count them.
  int IdleCount(const std::string& domain, const std::string& host) const;

  // Says QUIT (waiting briefly for the answer), ends TLS and closes the socket.
  static void Close(CachedConnection& connection);

 private:
  static std::string Key(const std::string& domain, const std::string& host);
  void LowerCount(const CachedConnection& connection);
  void Sweep();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<CachedConnection> entries_;
  std::map<std::string, int> idle_;
  std::thread sweeper_;
};

}  // namespace fm
