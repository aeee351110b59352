#pragma once
// The one filter outcome decided while a message is still being received: a global rule
// that refuses it, so the client gets the refusal instead of a bounce later.

#include <optional>
#include <string>
#include <string_view>

#include "delivery/filter_rules.h"

namespace fm {

// The text of the refusal `rules_text` gives `message`: the rule's actionvalue, or its
// name when it has none. Nullopt when the deciding rule does not refuse, or when the rule
// set has no refuse rule at all (then it is not even parsed).
std::optional<std::string> ReceptionRefusal(std::string_view rules_text, const FilterMessage& message);

}  // namespace fm
