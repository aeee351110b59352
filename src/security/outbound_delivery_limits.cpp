/*
 * Counts outbound deliveries per bind address and recipient domain, and refuses new ones that
 * would exceed limits read from three configuration rule lists. Acquire checks the running counts
 * and the recent-start window before it grants a delivery and raises both counters. Join only adds
 * a start to the window, and Release lowers the running counts. All of them share one mutex, the
 * per-destination map keyed "<bind ip>/<domain>", the per-bind-address running counts and one
 * parsed-rule cache per list. Sweep and both listings prune expired start times the same way the
 * checks do.
 */
#include "security/outbound_delivery_limits.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "core/config.h"
#include "core/pattern_match.h"
#include "core/text_util.h"

namespace fm {
namespace {

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Key(std::string_view bind_ip, std::string_view recipient) {
  const auto at = recipient.rfind('@');
  return std::string(bind_ip) + "/" + ToLowerAscii(at == std::string_view::npos ? recipient : recipient.substr(at + 1));
}

// Takes everything after the first '/', which is the domain part that Key appended.
std::string_view DomainOfKey(std::string_view key) { return key.substr(key.find('/') + 1); }

}  // namespace

COutboundDeliveryLimits::COutboundDeliveryLimits(const CConfig& config, std::function<std::int64_t()> now)
    : config_(config), now_(now ? std::move(now) : SteadySeconds) {}

std::int64_t COutboundDeliveryLimits::WindowSeconds() const {
  // The interval setting is in minutes; 0 or less turns the traffic window off everywhere it is
  // used.
  return static_cast<std::int64_t>(config_.GetInt("smtpsend/traffic/interval")) * 60;
}

std::int64_t COutboundDeliveryLimits::LimitFor(RuleCache& cache, const char* key, std::string_view name) {
  std::string text = config_.GetString(key);
  // Rules are parsed again only when the configured text changes, so an edit applies at the next
  // call.
  if (text != cache.text) {
    cache.rules = ParseTrafficRules(text);
    cache.text = std::move(text);
  }
  const TrafficRule* chosen = nullptr;
  // An exact case-insensitive name ends the search at once; otherwise the last wildcard match
  // wins. Example: with "*.com: 3" then "*: 10", "example.com" gets 10, but a line "example.com:
  // 2" anywhere in the list gives 2.
  for (const TrafficRule& rule : cache.rules) {
    if (EqualsIgnoreCase(rule.name, name)) {
      chosen = &rule;
      break;
    }
    if (WildcardMatch(rule.name, name)) chosen = &rule;
  }
  // When no line matches, the result is 0, which callers treat as no limit.
  return chosen != nullptr ? ParseIpRuleValue(chosen->value).count : 0;
}

void COutboundDeliveryLimits::Prune(Destination& destination, std::int64_t now, std::int64_t window) {
  // Start times are oldest first, so popping from the front stops at the first one still inside.
  // Example: window 600, now 1000 and starts 300, 400, 500 leave only 500, because an age equal to
  // the window already expires. A window of 0 or less empties the deque.
  while (!destination.started.empty() && (window <= 0 || now - destination.started.front() >= window))
    destination.started.pop_front();
}

bool COutboundDeliveryLimits::Acquire(std::string_view bind_ip, std::string_view recipient) {
  const std::string key = Key(bind_ip, recipient);
  const std::string_view domain = DomainOfKey(key);
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  const std::int64_t window = WindowSeconds();
  Destination& destination = destinations_[key];
  Prune(destination, now, window);
  const std::int64_t running = LimitFor(connection_rules_, "_smtpsend_delivery_connection", domain);
  // The traffic list is not consulted at all while the window is off.
  const std::int64_t started = window > 0 ? LimitFor(traffic_rules_, "_smtpsend_delivery_traffic", domain) : 0;
  const std::int64_t total = LimitFor(tconn_rules_, "_smtpsend_delivery_tconn", bind_ip);
  int& bind_running = bind_running_[std::string(bind_ip)];
  // All three limits are tested before any counter moves, so a refusal leaves the counts
  // unchanged. The empty entries that the lookups created are removed later by Sweep.
  if ((running > 0 && destination.running >= running) ||
      (started > 0 && static_cast<std::int64_t>(destination.started.size()) >= started) ||
      (total > 0 && bind_running >= total))
    return false;
  ++destination.running;
  ++bind_running;
  // Start times are kept only while a window exists; with no window, Prune would drop them at
  // once.
  if (window > 0) destination.started.push_back(now);
  return true;
}

bool COutboundDeliveryLimits::Join(std::string_view bind_ip, std::string_view recipient) {
  const std::string key = Key(bind_ip, recipient);
  std::lock_guard lock(mutex_);
  const std::int64_t window = WindowSeconds();
  // Join counts only against the start window, not the running limits, and with the window off it
  // always succeeds.
  if (window <= 0) return true;
  const std::int64_t now = now_();
  Destination& destination = destinations_[key];
  Prune(destination, now, window);
  const std::int64_t started = LimitFor(traffic_rules_, "_smtpsend_delivery_traffic", DomainOfKey(key));
  if (started > 0 && static_cast<std::int64_t>(destination.started.size()) >= started) return false;
  destination.started.push_back(now);
  return true;
}

void COutboundDeliveryLimits::Release(std::string_view bind_ip, std::string_view recipient) {
  std::lock_guard lock(mutex_);
  // Counters never go below zero, so an extra Release, or one for an unknown key, does nothing.
  if (auto it = destinations_.find(Key(bind_ip, recipient)); it != destinations_.end() && it->second.running > 0)
    --it->second.running;
  if (auto it = bind_running_.find(std::string(bind_ip)); it != bind_running_.end() && it->second > 0)
    --it->second;
}

void COutboundDeliveryLimits::Sweep() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  const std::int64_t window = WindowSeconds();
  for (auto it = destinations_.begin(); it != destinations_.end();) {
    Prune(it->second, now, window);
    // A destination is dropped only when nothing is running and its window is empty after pruning.
    it = it->second.running == 0 && it->second.started.empty() ? destinations_.erase(it) : std::next(it);
  }
  std::erase_if(bind_running_, [](const auto& item) { return item.second == 0; });
}

std::string COutboundDeliveryLimits::ListDestinations() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  const std::int64_t window = WindowSeconds();
  std::string text;
  for (auto& [key, destination] : destinations_) {
    Prune(destination, now, window);
    // Idle destinations are skipped here but stay in the map until Sweep removes them.
    if (destination.running == 0 && destination.started.empty()) continue;
    text += key + ": " + std::to_string(destination.running) + " running, " +
            std::to_string(destination.started.size()) + " in window\r\n";
  }
  return text;
}

std::string COutboundDeliveryLimits::ListBindAddresses() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& [ip, running] : bind_running_)
    if (running > 0) text += ip + ": " + std::to_string(running) + " running\r\n";
  return text;
}

}  // namespace fm
