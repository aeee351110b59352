#pragma once
// The rule lists of the submission traffic limits: "_traffic_user_rule" (per user, per
// domain, with an optional automatic lock) and "_traffic_ip_rule" (per client address of
// unauthenticated clients).
//
// List text: one rule per line, "name: value". A line starting with a blank or a tab
// continues the value of the line before. The name is split from the value at the last
// ":" of the line, so IPv6 addresses can name a rule. Numbers are decimal; a field that is
// not a number (or is negative) reads as 0, i.e. no limit, and is reported through
// `bad_numbers`. Sizes are megabytes, capped at kMaxMegabytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

struct TrafficRule {
  std::string name;
  std::string value;
};

inline constexpr std::int64_t kMaxMegabytes = 2000;

enum class TrafficLockType : int { kNone = 0, kSmtp = 1, kAccount = 2 };

// The value of a user rule: "count/size/lockspec" or "count/lockspec", lockspec being
// "locksmtp" or "lockacct", optionally followed by "/" and the notice recipients.
struct UserRuleValue {
  std::int64_t count = 0;
  std::int64_t megabytes = 0;
  TrafficLockType lock = TrafficLockType::kNone;
  std::string notices;
};

// What applies to one address once the whole list has been read.
struct UserLimits {
  std::int64_t user_count = 0;
  std::int64_t user_megabytes = 0;
  std::int64_t domain_count = 0;
  std::int64_t domain_megabytes = 0;
  TrafficLockType lock = TrafficLockType::kNone;
  std::string notices;

  bool Any() const { return user_count > 0 || user_megabytes > 0 || domain_count > 0 || domain_megabytes > 0; }
};

struct IpLimits {
  std::int64_t count = 0;
  std::int64_t megabytes = 0;

  bool Any() const { return count > 0 || megabytes > 0; }
};

// Splits a list text into rules; `bad_numbers` (when given) collects the names of rules
// with a field that is not a number.
std::vector<TrafficRule> ParseTrafficRules(std::string_view text);
UserRuleValue ParseUserRuleValue(std::string_view value, bool* bad_number = nullptr);
IpLimits ParseIpRuleValue(std::string_view value, bool* bad_number = nullptr);

// The limits for `address` (user@domain); nothing for an address without "@". An exact
// line for the address wins outright; otherwise the last matching pattern line, with the
// "*@*" line filling in what it left open. The domain limits come from the line naming
// the domain, else from the "*" line.
UserLimits ResolveUserLimits(const std::vector<TrafficRule>& rules, std::string_view address);
// The limits for a client address: a line naming it exactly, else the last line whose
// name matches it as an address-list entry (wildcards, a.b.c.d/n).
IpLimits ResolveIpLimits(const std::vector<TrafficRule>& rules, std::string_view ip);

}  // namespace fm
