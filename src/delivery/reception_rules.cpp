/*
 * Decides during reception whether the global filter rules refuse a message, skipping the parse
 * when the text has no refuse action.
 */
#include "delivery/reception_rules.h"

#include "delivery/filter_settings.h"

namespace fm {

std::optional<std::string> ReceptionRefusal(std::string_view rules_text, const FilterMessage& message) {
  if (rules_text.find(kRefuseActionText) == std::string_view::npos) return std::nullopt;
  const FilterOutcome outcome = EvaluateFilterRules(ParseFilterRules(rules_text), message);
  if (outcome.action != FilterAction::kRefuse) return std::nullopt;
  return outcome.value.empty() ? outcome.rule : outcome.value;
}

}  // namespace fm
