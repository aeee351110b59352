#pragma once
// The throttle on deliveries to remote destinations, read from three lists of
// "name: number" lines (the last matching line counts; a line naming the text exactly
// wins over patterns; 0 or no line means no limit):
//   "_smtpsend_delivery_connection"  name: recipient domain pattern; number: deliveries to
//                                    that domain running at once from one bind address
//                                    (the configuration appends "*:10" when no line has "*");
//   "_smtpsend_delivery_traffic"     name: recipient domain pattern; number: deliveries to
//                                    that domain started from one bind address within the
//                                    last "smtpsend/traffic/interval" minutes (0: off);
//   "_smtpsend_delivery_tconn"       name: bind address pattern; number: deliveries running
//                                    at once from that bind address, all domains together.
// A granted delivery holds its slot until Release. Sweep (run by the traffic
// housekeeping) drops counters that are idle and out of the window.
//
// Thread-safety: every member may be called from any scanner or worker; one lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/outbound_limits.h"
#include "security/traffic_rules.h"

namespace fm {

class CConfig;

class COutboundDeliveryLimits : public IOutboundLimits {
 public:
  // `now` returns seconds (a steady clock when empty).
  explicit COutboundDeliveryLimits(const CConfig& config, std::function<std::int64_t()> now = {});

  bool Acquire(std::string_view bind_ip, std::string_view recipient) override;
  bool Join(std::string_view bind_ip, std::string_view recipient) override;
  void Release(std::string_view bind_ip, std::string_view recipient) override;
  void Sweep();

  // "<bind ip>/<domain>: <running> running, <started> in window" lines.
  std::string ListDestinations();
  // "<bind ip>: <running> running" lines.
  std::string ListBindAddresses();

 private:
  struct Destination {
    int running = 0;
    std::deque<std::int64_t> started;  // start times within the window, oldest first
  };
  struct RuleCache {
    std::string text;
    std::vector<TrafficRule> rules;
  };
  std::int64_t LimitFor(RuleCache& cache, const char* key, std::string_view name);
  static void Prune(Destination& destination, std::int64_t now, std::int64_t window);
  std::int64_t WindowSeconds() const;

  const CConfig& config_;
  std::function<std::int64_t()> now_;
  std::mutex mutex_;
  std::map<std::string, Destination> destinations_;  // "<bind ip>/<domain>"
  std::map<std::string, int> bind_running_;
  RuleCache connection_rules_;
  RuleCache traffic_rules_;
  RuleCache tconn_rules_;
};

}  // namespace fm
