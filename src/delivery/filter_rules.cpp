/*
 * Reads a filter rules text into FilterRule values and picks the first enabled rule a message
 * matches. Blank lines separate rules, and lines whose first non-blank character is # are skipped
 * without ending a rule. Each block of remaining lines goes to ReadRule, which splits every line
 * at its first colon and stores the field through ApplyField. A rule with any problem is dropped
 * while the others are kept, and all problems come back sorted by line. EvaluateFilterRules tests
 * the rules in order with one shared FilterMatcher, so header values are decoded once per message.
 */
#include "delivery/filter_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "core/text_util.h"
#include "delivery/filter_conditions.h"
#include "delivery/filter_settings.h"

namespace fm {

namespace {

// Indexed by the action's code.
constexpr std::array<std::string_view, 8> kActionNames = {"pass", "delete", "bounce", "forward",
                                                          "copy", "move",   "refuse", "hold"};

// Stripped once before the first line, so that the first field name still matches.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

enum class Field { kFilterName, kCondition, kMatch, kActionType, kActionValue, kEnabled };
constexpr std::array<std::pair<std::string_view, Field>, 6> kFieldNames = {{
    {"filtername", Field::kFilterName},
    {"condition", Field::kCondition},
    {"match", Field::kMatch},
    {"actiontype", Field::kActionType},
    {"actionvalue", Field::kActionValue},
    {"enabled", Field::kEnabled},
}};

struct Line {
  int number;
  std::string_view text;
};

// Fills a string of size+2 with quotes and copies the text into the middle: abc becomes "abc".
std::string Quoted(std::string_view text) {
  std::string quoted(text.size() + 2, '"');
  text.copy(quoted.data() + 1, text.size());
  return quoted;
}

std::optional<Field> FindField(std::string_view name) {
  for (const auto& [known, field] : kFieldNames)
    if (EqualsIgnoreCase(name, known)) return field;
  return std::nullopt;
}

// The array index is the action's code, so the order of kActionNames must follow FilterAction;
// FilterActionName relies on the same order.
std::optional<FilterAction> FindAction(std::string_view name) {
  for (std::size_t code = 0; code < kActionNames.size(); ++code)
    if (EqualsIgnoreCase(name, kActionNames[code])) return static_cast<FilterAction>(code);
  return std::nullopt;
}

bool NeedsValue(FilterAction action) {
  return action == FilterAction::kForward || action == FilterAction::kCopy || action == FilterAction::kMove ||
         action == FilterAction::kHold;
}

// Stores one field's value in `rule`; returns what is wrong with it, if anything. `line`
// is the whole line, for the refuse action's exact spelling.
std::optional<std::string> ApplyField(Field field, std::string_view value, std::string_view line,
                                      FilterRule& rule) {
  switch (field) {
    case Field::kFilterName:
      if (value.empty()) return "filtername is empty";
      rule.name = value;
      return std::nullopt;
    case Field::kCondition: {
      std::string error;
      std::optional<FilterCondition> condition = ParseFilterCondition(value, error);
      if (!condition) return "condition: " + error;
      rule.conditions.push_back(std::move(*condition));
      return std::nullopt;
    }
    case Field::kMatch:
      // Both words ignore case; any other value leaves match_any as it was.
      if (!EqualsIgnoreCase(value, "all") && !EqualsIgnoreCase(value, "any"))
        return "match must be all or any";
      rule.match_any = EqualsIgnoreCase(value, "any");
      return std::nullopt;
    case Field::kActionType: {
      const std::optional<FilterAction> action = FindAction(value);
      if (!action) return "unknown actiontype " + Quoted(value);
      // The action word itself matches ignoring case, but this search is case-sensitive over the
      // whole raw line, so the refuse text must appear there exactly.
      if (*action == FilterAction::kRefuse && line.find(kRefuseActionText) == std::string_view::npos)
        return "write the refuse action exactly as " + Quoted(kRefuseActionText);
      rule.action = *action;
      return std::nullopt;
    }
    case Field::kActionValue:
      rule.value = value;
      return std::nullopt;
    case Field::kEnabled:
      // Only yes/no, in any case, or 1/0 are accepted.
      if (EqualsIgnoreCase(value, "yes") || value == "1") {
        rule.enabled = true;
      } else if (EqualsIgnoreCase(value, "no") || value == "0") {
        rule.enabled = false;
      } else {
        return "enabled must be yes or no";
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads the lines of one rule (comments already left out). Returns nullopt when anything
// in it is wrong, each problem added to `errors`.
std::optional<FilterRule> ReadRule(const std::vector<Line>& lines, std::vector<FilterParseError>& errors) {
  // `errors` may already hold other rules' problems, so success is judged by whether this call
  // added any.
  const std::size_t errors_before = errors.size();
  FilterRule rule;
  std::set<Field> seen;
  // Problems about actionvalue are reported at the actiontype line once one has been read; until
  // then, at the rule's first line.
  int action_line = lines.front().number;
  for (const Line& line : lines) {
    const std::size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) {
      errors.push_back({line.number, "expected \"name: value\""});
      continue;
    }
    const std::string_view name = TrimView(line.text.substr(0, colon));
    const std::optional<Field> field = FindField(name);
    if (!field) {
      errors.push_back({line.number, "unknown field " + Quoted(name)});
    } else if (*field != Field::kCondition && !seen.insert(*field).second) {
      errors.push_back({line.number, std::string(name) + " is given twice"});
    } else if (auto problem = ApplyField(*field, TrimView(line.text.substr(colon + 1)), line.text, rule)) {
      errors.push_back({line.number, std::move(*problem)});
    } else if (*field == Field::kActionType) {
      action_line = line.number;
    }
  }
  if (!seen.contains(Field::kFilterName))
    errors.push_back({lines.front().number, "the rule has no filtername"});
  if (!seen.contains(Field::kActionType)) {
    errors.push_back({lines.front().number, "the rule has no actiontype"});
  } else if (NeedsValue(rule.action) && rule.value.empty()) {
    errors.push_back(
        {action_line, "actiontype " + std::string(FilterActionName(rule.action)) + " needs an actionvalue"});
  }
  if (errors.size() != errors_before) return std::nullopt;
  return rule;
}

}  // namespace

std::vector<FilterRule> ParseFilterRules(std::string_view text, std::vector<FilterParseError>* errors) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::vector<FilterRule> rules;
  std::vector<FilterParseError> found;
  std::vector<Line> block;
  // Called at each blank line and once more after the loop, so a last rule not followed by a blank
  // line is still read.
  const auto finish_block = [&] {
    if (block.empty()) return;
    if (std::optional<FilterRule> rule = ReadRule(block, found)) rules.push_back(std::move(*rule));
    block.clear();
  };
  int number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // A last line without a newline runs to the end of the text, and pos then moves past the end
    // to stop the loop.
    const std::size_t lf = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    ++number;
    // Accepts CRLF line ends as well as LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = TrimView(line);
    if (trimmed.empty()) {
      finish_block();
    } else if (trimmed.front() != '#') {
      // Stores the untrimmed line; a # after the first character is part of the value.
      block.push_back({number, line});
    }
  }
  finish_block();
  // A rule's missing fields are reported at its first line, after the problems of its
  // later lines; readers expect the list in line order.
  std::ranges::stable_sort(found, {}, &FilterParseError::line);
  // With a null `errors` the problems are dropped and only the valid rules are returned.
  if (errors != nullptr) *errors = std::move(found);
  return rules;
}

FilterOutcome EvaluateFilterRules(const std::vector<FilterRule>& rules, const FilterMessage& message) {
  FilterMatcher matcher(message);
  const auto holds = [&matcher](const FilterCondition& condition) { return matcher.Holds(condition); };
  for (const FilterRule& rule : rules) {
    if (!rule.enabled) continue;
    const bool matched =
        rule.conditions.empty() || (rule.match_any ? std::ranges::any_of(rule.conditions, holds)
                                                   : std::ranges::all_of(rule.conditions, holds));
    if (matched) return {rule.action, rule.name, rule.value};
  }
  // No enabled rule matched: the default outcome is returned.
  return {};
}

std::string_view FilterActionName(FilterAction action) {
  const auto code = static_cast<std::size_t>(action);
  // A code outside the table yields an empty name instead of reading past the array.
  return code < kActionNames.size() ? kActionNames[code] : std::string_view();
}

}  // namespace fm
