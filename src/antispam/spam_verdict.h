#pragma once
// The verdict of the spam rules for one message and one recipient: the recipient's level
// ("antispam" preference: "yes" low, "high" high, "exclusive" contacts only) picks a rule
// list and threshold; the SPF and blocklist notes reception wrote decide alongside the
// rule scores; the domain's and the user's keyword rules come last.
//
// Thread-safety: pure function over its inputs.

#include <string>
#include <string_view>

#include "antispam/spam_rules.h"

namespace fm {

struct SpamVerdictInput {
  std::string_view level;          // the recipient's "antispam" preference
  std::string_view low_rules;      // `_avs_lowrules`
  std::string_view high_rules;     // `_avs_highrules`
  int low_threshold = 5;           // "avs/lowlevelrate"
  int high_threshold = 5;          // "avs/highlevelrate"
  std::string_view domain_keywords;
  std::string_view user_keywords;
};

struct SpamVerdictResult {
  bool checked = false;  // the recipient's level asks for checking
  bool spam = false;
  std::string description;
};

// Keyword lists are read up to this many lines.
inline constexpr int kMaxKeywordLines = 1000;

SpamVerdictResult SpamVerdict(const SpamVerdictInput& input, const SpamMessage& message, SpamRuleContext& context);

// Whether the "antispam" preference text turns checking on.
bool SpamLevelOn(std::string_view level);
// What the "antispam" preference text means: "low" (it holds "yes"), else "high", else
// "exclusive", else "off".
std::string_view SpamLevelName(std::string_view level);

}  // namespace fm
