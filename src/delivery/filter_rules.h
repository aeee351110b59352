#pragma once
// Mail filter rules as administrators and users write them in settings files (the server's
// global rules, a domain's inbound and outbound rules, an account's own rules): reading a
// rule set and finding the rule that decides what happens to a message. The text format
// and what each action does are described in docs/filters.md.
//
// Rules test the header, the envelope and the size of a message, never its body, so they
// can run before the body is read and cost time in proportion to the header at most.
// Rule text comes from people and headers from anywhere: parsing never throws, and
// matching is bounded (regular expressions run under PCRE2's limits, and only the first
// kMaxFilterFieldValues fields of a name and kMaxFilterValueBytes of each header value
// count).
//
// Thread-safety: parsed rules are read-only during evaluation; several threads may
// evaluate the same rules at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex.h"

namespace fm {

// The codes are stored and compared as numbers elsewhere, so they never change.
enum class FilterAction : int {
  kPass = 0,
  kDelete = 1,
  kBounce = 2,
  kForward = 3,
  kCopy = 4,
  kMove = 5,
  kRefuse = 6,
  kHold = 7,
};

// What a condition looks at. Subject, From, To and Cc are header fields like any other.
enum class FilterSubject { kHeader, kSender, kRecipient, kSize };

enum class FilterOperator {
  kContains,
  kNotContains,
  kIs,
  kIsNot,
  kStartsWith,
  kEndsWith,
  kLike,
  kMatches,
  kGreater,
  kLess,
  kGreaterOrEqual,
  kLessOrEqual,
};

struct FilterCondition {
  FilterSubject subject = FilterSubject::kHeader;
  std::string field;  // the header field name, for kHeader
  FilterOperator op = FilterOperator::kContains;
  std::string text;         // what text operators compare with
  std::uint64_t bytes = 0;  // what size operators compare with
  // Compiled once when the rule is read, for kMatches; shared so rules stay copyable.
  std::shared_ptr<const platform::Regex> regex;
};

struct FilterRule {
  std::string name;
  std::vector<FilterCondition> conditions;
  bool match_any = false;
  bool enabled = true;
  FilterAction action = FilterAction::kPass;
  std::string value;  // actionvalue
};

struct FilterParseError {
  int line;  // 1-based line number of the rule text
  std::string text;
};

// Fields of one name looked at per message, and bytes of each value compared: a header
// of thousands of "To:" lines or a megabyte-long Subject costs no more than this.
inline constexpr std::size_t kMaxFilterFieldValues = 100;
inline constexpr std::size_t kMaxFilterValueBytes = 65536;

// Parses a whole rule set. Rules with errors are left out and reported in `errors`; the
// others are kept, since a typo in one rule must not switch off the rest. Never throws on
// any input.
std::vector<FilterRule> ParseFilterRules(std::string_view text,
                                         std::vector<FilterParseError>* errors = nullptr);

// What the rules are matched against; the views must outlive the call.
struct FilterMessage {
  std::string_view header;              // the message's header block (up to the first empty line)
  std::string_view sender;              // envelope sender, "" for the null sender
  std::vector<std::string> recipients;  // envelope recipients
  std::uint64_t size = 0;               // bytes of the whole message
};

struct FilterOutcome {
  FilterAction action = FilterAction::kPass;
  std::string rule;   // name of the matching rule; empty when none matched
  std::string value;  // its actionvalue
};

// The first enabled rule whose conditions hold decides; no match is kPass with an empty
// rule name.
FilterOutcome EvaluateFilterRules(const std::vector<FilterRule>& rules, const FilterMessage& message);

// "pass", "delete", ... as written after "actiontype:"; "" for a code outside the enum.
std::string_view FilterActionName(FilterAction action);

}  // namespace fm
