/*
 * Check answers whether a client address is on a configured blocklist. Addresses with a colon are
 * skipped, and a cached answer is used when present. Otherwise all zones are posted at once to a
 * worker pool started on first use. Answers are read in zone order, the first listing zone wins,
 * and DNS errors are noted and keep a clean result out of the cache. An SPF pass may lift a
 * listing for senders whose domain the configuration allows. The notes text gathers each step's
 * findings as "name=value;" pairs.
 */
#include "antispam/rbls.h"

#include <chrono>
#include <cstdio>

#include "antispam/rbl_pool.h"
#include "antispam/spf_record.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/ip_list.h"
#include "core/text_util.h"

namespace fm {

namespace {

constexpr std::string_view kZoneTrim = " \r\n\t,;";
constexpr std::string_view kNoteEnd = ";\r\n\t";

// Monotonic seconds, so cache ages do not jump with the wall clock.
std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Any A record in 127.0.0.0/8 lists the address; which code within it is not read.
bool ListingAnswer(const platform::DnsAnswer& answer) {
  for (const platform::DnsRecord& record : answer.records) {
    unsigned address = 0;
    if (ParseIpv4(record.text, address) && (address >> 24) == 127) return true;
  }
  return false;
}

std::string Hex32(int value) {
  char text[16];
  // The cast prints negative statuses as their 32-bit pattern: -1 gives "0xffffffff".
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// The trimmed text after the last "@"; "<>" has none and gives an empty domain.
std::string_view DomainPart(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : TrimView(address.substr(at + 1));
}

}  // namespace

// Default wiring: real A queries and the steady clock; the other constructor takes both as
// arguments.
CRBLs::CRBLs(const CConfig& config, CEventLog& log)
    : CRBLs(config, log,
            [](std::string_view name, std::string_view dns_server) {
              return platform::DnsQuery(name, platform::DnsType::A, dns_server);
            },
            SteadySeconds) {}

CRBLs::CRBLs(const CConfig& config, CEventLog& log, Resolver resolver, Seconds now)
    : config_(config), log_(log), resolver_(std::move(resolver)), now_(std::move(now)) {}

CRBLs::~CRBLs() = default;

int CRBLs::PoolSize(int maxcount) {
  // Out-of-range pool sizes fall back to kDefaultPoolSize.
  return maxcount >= kMinPoolSize && maxcount <= kMaxPoolSize ? maxcount : kDefaultPoolSize;
}

std::vector<std::string> CRBLs::Zones(std::string_view servers) {
  std::vector<std::string> zones;
  // One zone per line, trimmed of blanks, commas and semicolons, with empty lines dropped:
  // "a.org;\r\n\r\nb.net" gives two zones.
  while (!servers.empty()) {
    const std::size_t end = servers.find('\n');
    const std::string_view zone = TrimView(servers.substr(0, end), kZoneTrim);
    if (!zone.empty()) zones.emplace_back(zone);
    if (end == std::string_view::npos) break;
    servers.remove_prefix(end + 1);
  }
  return zones;
}

CRBLPool& CRBLs::Pool() {
  // Started at the first check rather than with the server, so that a server whose
  // clients are all local or trusted never runs these threads.
  std::call_once(pool_started_, [this] {
    pool_ = std::make_unique<CRBLPool>();
    const int size = PoolSize(config_.GetInt("rbls/maxcount"));
    pool_->Start(size, size);
  });
  return *pool_;
}

std::vector<CRBLs::ZoneAnswer> CRBLs::AskZones(const std::string& reversed_ip, const std::vector<std::string>& zones,
                                                const std::string& dns_server) {
  // Every request shares the batch, so it lives until the waiter and all workers are done with it.
  // Each posted request is freed in Release.
  auto batch = std::make_shared<RblBatch>(zones.size());
  CRBLPool& pool = Pool();
  for (std::size_t i = 0; i < zones.size(); ++i) {
    auto* request = new _tagRBLRequest;
    request->routine = [this](const std::string& reversed, const std::string& zone, const std::string& server,
                              const std::atomic<bool>& stop) -> RblBatch::Answer {
      // A stopping pool answers with a server failure, which Check treats as a DNS error and so
      // does not cache.
      if (stop) return {false, platform::kDnsServerFailure};
      const platform::DnsAnswer answer = resolver_(reversed + "." + zone, server);
      return {ListingAnswer(answer), answer.status};
    };
    request->reversed_ip = reversed_ip;
    request->zone = zones[i];
    request->dns_server = dns_server;
    request->batch = batch;
    request->index = i;
    pool.Post(request);
  }
  std::vector<ZoneAnswer> answers;
  for (const RblBatch::Answer& answer : batch->Wait()) answers.push_back({answer.listed, answer.status});
  return answers;
}

RblVerdict CRBLs::Check(std::string_view ip, std::string_view sender, bool spf_pass) {
  RblVerdict verdict;
  const std::string sender_text = sender.empty() ? std::string("<>") : std::string(sender);
  // The zones list IPv4 addresses; the reversed text of an IPv6 address is no name any
  // zone holds, and asking would only journal an error for every such session.
  if (ip.find(':') != std::string_view::npos) {
    verdict.notes = "rbls=no;\r\n\t";
    return verdict;
  }
  const std::int64_t now = now_();

  if (std::optional<CRblCache::Hit> hit = cache_.Lookup(ip, now)) {
    if (!hit->listed) {
      log_.Blocklist(ip, sender_text, "GOOD: (cache)");
      verdict.notes = "rbls=no; cache=yes;\r\n\t";
      return verdict;
    }
    log_.Blocklist(ip, sender_text, "BAD: list on " + hit->server + " (cache)");
    verdict.listed = true;
    verdict.server = hit->server;
    verdict.notes = "rbls=yes; cache=yes; server=" + hit->server + std::string(kNoteEnd);
    return verdict;
  }

  const std::string_view sender_domain = DomainPart(sender_text);
  // With "rbls/spfmxcheck" at 1 or more, only the matched sender domains may be lifted by SPF;
  // otherwise every domain except those matched may be lifted.
  const bool domain_selected = MatchIPList(sender_domain, config_.GetString("_rbls_spfmxdomains"), false) != 0;
  const bool spf_may_lift = config_.GetInt("rbls/spfmxcheck") >= 1 ? domain_selected : !domain_selected;
  const std::string dns_server = config_.GetString("system/dnsserver");
  const std::string reversed_ip = ReverseDottedIp(ip);
  const std::vector<std::string> zones = Zones(config_.GetString("_rbls_servers"));

  bool cacheable = true;  // no DNS error met, no listing lifted
  std::string listing_zone;
  if (!zones.empty()) {
    const std::vector<ZoneAnswer> answers = AskZones(reversed_ip, zones, dns_server);
    // Zones are examined in configuration order up to the first listing one; errors from later
    // zones are not looked at.
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (answers[i].listed) {
        listing_zone = zones[i];
        break;
      }
      const int status = answers[i].status;
      // No such name and no records mean not listed, like a clean answer; any other status is
      // journalled and blocks caching.
      if (status == platform::kDnsOk || status == platform::kDnsNameError || status == platform::kDnsNoRecords)
        continue;
      const std::string query = reversed_ip + "." + zones[i];
      log_.Blocklist(ip, sender_text, "SYS: failed to query " + query + ", error: " + Hex32(status));
      verdict.notes += "rblsdnserror=" + Hex32(status) + ";; server=" + zones[i] + std::string(kNoteEnd);
      cacheable = false;
    }
  }

  if (!listing_zone.empty()) {
    verdict.notes += "rbls=yes; server=" + listing_zone;
    // A listing stands unless SPF passed and this sender's domain may be lifted.
    if (!(spf_may_lift && spf_pass)) {
      verdict.notes += kNoteEnd;
      log_.Blocklist(ip, sender_text, "BAD: list on " + listing_zone);
      // Zone names of kMaxCachedServer characters or more are cached as "unknown".
      cache_.Store(ip, listing_zone.size() >= kMaxCachedServer ? std::string_view("unknown") : listing_zone, true,
                   now);
      verdict.listed = true;
      verdict.server = listing_zone;
      return verdict;
    }
    log_.Blocklist(ip, sender_text, "PASS: list on " + listing_zone + ", bypass by SPF record");
    verdict.notes += "; bypass=spf;\r\n\t";
    cacheable = false;  // the listing stands for other senders: ask again next time
  }
  // Reached with no listing or a lifted one; the address is cached as clean only when no DNS error
  // and no lift occurred.
  if (cacheable) cache_.Store(ip, "", false, now);
  verdict.notes += "rbls=no;\r\n\t";
  return verdict;
}

}  // namespace fm
