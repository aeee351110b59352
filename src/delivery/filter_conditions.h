#pragma once
// One condition of a filter rule: reading `<subject> <operator> <value>` and testing it
// against a message. The texts a message offers (header values unfolded and decoded, the
// envelope addresses) are worked out once per message and shared by every rule tested
// against it.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text_util.h"
#include "delivery/filter_rules.h"

namespace fm {

// Reads what follows "condition:". Returns nullopt, with `error` saying why, for text that
// does not parse, including a regular expression that does not compile.
std::optional<FilterCondition> ParseFilterCondition(std::string_view text, std::string& error);

// Tests conditions against one message; `message` must outlive it.
class FilterMatcher {
 public:
  explicit FilterMatcher(const FilterMessage& message);

  // A text condition holds when its operator matches any of the subject's values (every
  // field of that name, every envelope recipient), a negated one when none matches. A
  // missing field, like an empty recipient list, is one empty value.
  bool Holds(const FilterCondition& condition);

 private:
  const std::vector<std::string>& Values(const FilterCondition& condition);

  const FilterMessage& message_;
  std::vector<std::string> sender_;
  std::vector<std::string> recipients_;
  std::unordered_map<std::string, std::vector<std::string>, CaseInsensitiveHash, CaseInsensitiveEqual>
      headers_;
};

}  // namespace fm
