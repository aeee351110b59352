// Filter rules are written by people and headers by anyone, so both halves must survive any
// bytes: the input is read as a rule set and tested against a fixed message, and read as a
// header that a fixed rule set is tested against. Every error must point at a line of the
// input, every rule kept must be complete, and an outcome must come from an enabled rule
// of the set (or be the plain pass when none matched).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/filter_rules.h"

namespace {

constexpr std::string_view kHeader =
    "From: \"The Boss\" <boss@example.com>\r\n"
    "To: alice@example.org,\r\n bob@example.org\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= aus =?iso-8859-1?B?S/Zsbg==?=\r\n"
    "X-Spam-Flag: YES\r\n"
    "\r\n";

const std::vector<fm::FilterRule>& FixedRules() {
  static const std::vector<fm::FilterRule> rules = fm::ParseFilterRules(
      "filtername: Spam\ncondition: header \"X-Spam-Flag\" is \"yes\"\ncondition: size > 10K\n"
      "actiontype: refuse\n\n"
      "filtername: Pattern\ncondition: subject matches \"^(\\w+\\s?)+$\"\ncondition: from like \"*@*.?om*\"\n"
      "match: any\nactiontype: hold\nactionvalue: boss@example.com\n\n"
      "filtername: Envelope\ncondition: sender endswith \".org\"\ncondition: recipient notcontains \"x\"\n"
      "condition: to startswith \"a\"\ncondition: cc isnot \"\"\nactiontype: copy\nactionvalue: "
      "a@example.org\n\n"
      "filtername: Rest\ncondition: subject contains \"\"\nactiontype: delete\n");
  if (rules.size() != 4) std::abort();
  return rules;
}

void CheckOutcome(const fm::FilterOutcome& outcome, const std::vector<fm::FilterRule>& rules) {
  if (outcome.rule.empty()) {
    if (outcome.action != fm::FilterAction::kPass || !outcome.value.empty()) std::abort();
    return;
  }
  const bool from_rule = std::ranges::any_of(rules, [&](const fm::FilterRule& rule) {
    return rule.enabled && rule.name == outcome.rule && rule.action == outcome.action &&
           rule.value == outcome.value;
  });
  if (!from_rule) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<fm::FilterParseError> errors;
  const std::vector<fm::FilterRule> rules = fm::ParseFilterRules(input, &errors);
  const auto lines = static_cast<int>(std::ranges::count(input, '\n')) + 1;
  for (const fm::FilterParseError& error : errors)
    if (error.line < 1 || error.line > lines || error.text.empty()) std::abort();
  for (const fm::FilterRule& rule : rules)
    if (rule.name.empty() || fm::FilterActionName(rule.action).empty()) std::abort();

  fm::FilterMessage message;
  message.header = kHeader;
  message.sender = "bounces@lists.example.com";
  message.recipients = {"alice@example.org", "bob@example.org"};
  message.size = size;
  CheckOutcome(fm::EvaluateFilterRules(rules, message), rules);

  fm::FilterMessage hostile;
  hostile.header = input;
  hostile.sender = input.substr(0, 64);
  hostile.recipients = {std::string(input.substr(0, 32)), std::string(input.substr(size / 2))};
  hostile.size = size * 1024;
  CheckOutcome(fm::EvaluateFilterRules(FixedRules(), hostile), FixedRules());
  return 0;
}
