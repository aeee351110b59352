/*
 * Parses the two rule list texts into name/value pairs and turns a value into counts, megabytes
 * and an optional lock. It then picks which rules apply to a given user address or client address.
 * ParseTrafficRules runs first; ResolveUserLimits and ResolveIpLimits scan its result on each
 * lookup and parse only the values they choose. Numeric fields all go through one digit parser
 * that caps values and flags any non-digit.
 */
#include "security/traffic_rules.h"

#include <algorithm>
#include <optional>

#include "core/ip_list.h"
#include "core/pattern_match.h"
#include "core/text_util.h"

namespace fm {
namespace {

constexpr std::string_view kRuleTrim = " \r\n\t";
// Larger counts gain nothing and could overflow the sums.
constexpr std::int64_t kMaxCount = 1'000'000'000;

// A decimal field; empty reads as 0 without complaint.
std::int64_t Number(std::string_view text, std::int64_t cap, bool* bad) {
  // Only digits are accepted after trimming: a sign, a decimal point or an inner blank sets *bad
  // and yields 0. The value saturates at cap digit by digit, so "99999" with cap 2000 gives 2000
  // and the arithmetic cannot overflow.
  text = TrimView(text, kRuleTrim);
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      if (bad != nullptr) *bad = true;
      return 0;
    }
    value = std::min(value * 10 + (c - '0'), cap);
  }
  return value;
}

std::optional<TrafficLockType> LockSpec(std::string_view text, std::string& notices) {
  text = TrimView(text, kRuleTrim);
  if (text.size() < 8) return std::nullopt;
  TrafficLockType type;
  if (EqualsIgnoreCase(text.substr(0, 8), "locksmtp"))
    type = TrafficLockType::kSmtp;
  else if (EqualsIgnoreCase(text.substr(0, 8), "lockacct"))
    type = TrafficLockType::kAccount;
  else
    return std::nullopt;
  if (text.size() > 9 && text[8] == '/') notices = Trim(text.substr(9), kRuleTrim);
  return type;
}

std::string_view DomainOf(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

}  // namespace

// Splits on LF, dropping a trailing CR and skipping blank lines. A line starting with a blank or
// tab is appended to the previous value after one space; before any rule exists it is parsed as an
// ordinary line. Lines without ':' or with an empty name are dropped.
std::vector<TrafficRule> ParseTrafficRules(std::string_view text) {
  std::vector<TrafficRule> rules;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimView(line, kRuleTrim).empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !rules.empty()) {
      rules.back().value += ' ';
      rules.back().value += TrimView(line, kRuleTrim);
      continue;
    }
    // The last colon splits, so "2001:db8::1: 5/10" gives name "2001:db8::1" and value "5/10".
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    TrafficRule rule{Trim(line.substr(0, colon), kRuleTrim), Trim(line.substr(colon + 1), kRuleTrim)};
    if (!rule.name.empty()) rules.push_back(std::move(rule));
  }
  return rules;
}

// The first field is the count. If the text after the first '/' starts with "lock" it is the lock
// spec; otherwise it is megabytes, optionally followed by a lock spec. E.g. "50/10/lockacct" gives
// 50, 10, kAccount. An unrecognised lock spec reads as kNone without setting *bad_number.
UserRuleValue ParseUserRuleValue(std::string_view value, bool* bad_number) {
  UserRuleValue rule;
  const auto first = value.find('/');
  rule.count = Number(value.substr(0, first), kMaxCount, bad_number);
  if (first == std::string_view::npos) return rule;
  std::string_view rest = value.substr(first + 1);
  if (StartsWithIgnoreCase(TrimView(rest, kRuleTrim), "lock")) {
    rule.lock = LockSpec(rest, rule.notices).value_or(TrafficLockType::kNone);
    return rule;
  }
  const auto second = rest.find('/');
  rule.megabytes = Number(rest.substr(0, second), kMaxMegabytes, bad_number);
  if (second != std::string_view::npos)
    rule.lock = LockSpec(rest.substr(second + 1), rule.notices).value_or(TrafficLockType::kNone);
  return rule;
}

IpLimits ParseIpRuleValue(std::string_view value, bool* bad_number) {
  const auto slash = value.find('/');
  IpLimits limits;
  limits.count = Number(value.substr(0, slash), kMaxCount, bad_number);
  // Everything after the slash goes to the megabyte parser, so "5/10/x" sets bad and gives
  // megabytes 0.
  if (slash != std::string_view::npos) limits.megabytes = Number(value.substr(slash + 1), kMaxMegabytes, bad_number);
  return limits;
}

UserLimits ResolveUserLimits(const std::vector<TrafficRule>& rules, std::string_view address) {
  UserLimits limits;
  const std::string_view domain = DomainOf(address);
  if (address.find('@') == std::string_view::npos) return limits;
  const TrafficRule* exact = nullptr;
  const TrafficRule* pattern = nullptr;
  const TrafficRule* every_user = nullptr;
  const TrafficRule* domain_line = nullptr;
  const TrafficRule* every_domain = nullptr;
  // One pass keeps, per category, the last rule that matches. It stops early once both an exact
  // address line and an exact domain line are found.
  for (const TrafficRule& rule : rules) {
    if (EqualsIgnoreCase(rule.name, address)) {
      exact = &rule;
    } else if (rule.name == "*@*") {
      every_user = &rule;
    } else if (rule.name != "*" && WildcardMatch(rule.name, address)) {
      pattern = &rule;
    }
    if (EqualsIgnoreCase(rule.name, domain))
      domain_line = &rule;
    else if (rule.name == "*")
      every_domain = &rule;
    if (exact != nullptr && domain_line != nullptr) break;
  }

  UserRuleValue user;
  if (exact != nullptr) {
    user = ParseUserRuleValue(exact->value);
  } else {
    if (pattern != nullptr) user = ParseUserRuleValue(pattern->value);
    // "*@*" fills count and megabytes together only when the pattern left both at 0, and the lock
    // only when the pattern set none. E.g. pattern "0/0/locksmtp" with "*@*: 100/50" gives 100,
    // 50, kSmtp.
    if (every_user != nullptr) {
      const UserRuleValue fallback = ParseUserRuleValue(every_user->value);
      if (user.count == 0 && user.megabytes == 0) {
        user.count = fallback.count;
        user.megabytes = fallback.megabytes;
      }
      if (user.lock == TrafficLockType::kNone) {
        user.lock = fallback.lock;
        user.notices = fallback.notices;
      }
    }
  }
  limits.user_count = user.count;
  limits.user_megabytes = user.megabytes;
  limits.lock = user.lock;
  limits.notices = std::move(user.notices);
  if (const TrafficRule* line = domain_line != nullptr ? domain_line : every_domain) {
    // Only count and megabytes of the domain line are used; any lock in it is ignored.
    const UserRuleValue value = ParseUserRuleValue(line->value);
    limits.domain_count = value.count;
    limits.domain_megabytes = value.megabytes;
  }
  return limits;
}

IpLimits ResolveIpLimits(const std::vector<TrafficRule>& rules, std::string_view ip) {
  const TrafficRule* chosen = nullptr;
  // An exact name stops the scan at once; otherwise the last address-list match wins, so a later
  // line overrides an earlier one.
  for (const TrafficRule& rule : rules) {
    if (EqualsIgnoreCase(rule.name, ip)) {
      chosen = &rule;
      break;
    }
    if (MatchIPList(ip, rule.name, true) != 0) chosen = &rule;
  }
  // No matching line gives zero limits, which Any() reports as none.
  return chosen != nullptr ? ParseIpRuleValue(chosen->value) : IpLimits{};
}

}  // namespace fm
