#pragma once
// DNS blocklists: whether the connecting client's IPv4 address is listed on any zone of
// "_rbls_servers". The RCPT step calls Check once per transaction for clients that are
// neither local, trusted, authenticated nor allowed to relay; the answer is cached for
// every session (rbl_cache.h) and explained in the anti-spam trace and the "enRBLS"
// journal.
//
// The zones of one check are asked at once on the checker's own worker pool ("rbls/
// maxcount" threads, 5 to 32, else 5), and the answers are read in the configured order,
// so a check takes as long as its slowest zone rather than the sum of all of them, and
// the number of blocklist questions in flight stays bounded however many sessions check.
//
// Thread-safety: Check may be called from many threads at once; it blocks until every
// zone has answered or timed out, so it must not run on a listener's I/O thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "antispam/rbl_cache.h"
#include "platform/dns_query.h"

namespace fm {

class CConfig;
class CEventLog;
class CRBLPool;

struct RblVerdict {
  bool listed = false;
  std::string server;  // the zone that lists the client; empty when not listed
  std::string notes;   // trace notes, each "name=value;" then "\r\n\t"
};

class CRBLs {
 public:
  // Asks the A records of one name, from `dns_server` ("system/dnsserver").
  using Resolver = std::function<platform::DnsAnswer(std::string_view name, std::string_view dns_server)>;
  // Seconds on a steady clock, for the cache ages.
  using Seconds = std::function<std::int64_t()>;

  static constexpr int kDefaultPoolSize = 5;
  static constexpr int kMinPoolSize = 5;
  static constexpr int kMaxPoolSize = 32;
  // A listing zone name this long or longer is cached as "unknown".
  static constexpr std::size_t kMaxCachedServer = 121;

  CRBLs(const CConfig& config, CEventLog& log);
  CRBLs(const CConfig& config, CEventLog& log, Resolver resolver, Seconds now);
  ~CRBLs();

  CRBLs(const CRBLs&) = delete;
  CRBLs& operator=(const CRBLs&) = delete;

  // The blocklist verdict for `ip`, whose session gave `sender` in MAIL (empty for the
  // null sender). A cached answer is used as it is. Otherwise every zone is asked; a
  // listing is lifted (not listed, not cached) when the session's SPF check passed and
  // the sender's domain is one "_rbls_spfmxdomains" and "rbls/spfmxcheck" select. DNS
  // errors other than "no such name" and "no records" count as not listed for that zone,
  // are journalled, and keep the answer out of the cache. An IPv6 client is not looked
  // up: not listed.
  RblVerdict Check(std::string_view ip, std::string_view sender, bool spf_pass);

  // The worker count for "rbls/maxcount": the value when 5 to 32, else 5.
  static int PoolSize(int maxcount);
  // The zones of "_rbls_servers": one a line, trimmed of blanks, "," and ";".
  static std::vector<std::string> Zones(std::string_view servers);

  CRblCache& Cache() { return cache_; }

 private:
  struct ZoneAnswer {
    bool listed = false;
    int status = platform::kDnsOk;
  };
  std::vector<ZoneAnswer> AskZones(const std::string& reversed_ip, const std::vector<std::string>& zones,
                                   const std::string& dns_server);
  CRBLPool& Pool();

  const CConfig& config_;
  CEventLog& log_;
  Resolver resolver_;
  Seconds now_;
  CRblCache cache_;
  std::once_flag pool_started_;
  std::unique_ptr<CRBLPool> pool_;
};

}  // namespace fm
