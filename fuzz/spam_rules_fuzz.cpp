// Spam rules come from administrators and users (the "spamkeywords" settings can be
// written through web access), and the message comes from anyone. The input is split at
// the first NUL: before it a rule list, after it a message. Every rule is parsed and
// evaluated, and the whole list goes through the verdict; nothing may crash or run away.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "antispam/spam_rules.h"
#include "antispam/spam_verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view rules = input.substr(0, split);
  const std::string_view message = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const fm::SpamMessage parsed = fm::ReadSpamMessage(message);
  fm::SpamRuleContext context;
  context.recipient = "bob@local.test";
  context.program_folder = "/nonexistent";  // rule files never resolve to real files
  context.trusted_domains = fm::TrustedLinkDomains(rules, parsed.header);
  std::size_t start = 0;
  while (start <= rules.size()) {
    const std::size_t end = rules.find('\n', start);
    const fm::SpamRule rule = fm::ParseSpamRule(rules.substr(start, end == std::string_view::npos ? end : end - start));
    if (rule.function.size() > rules.size()) std::abort();
    int score = 0;
    if (rule.function.find("{$fn_f") == std::string::npos)
      fm::EvaluateSpamRule(rule, parsed, context, score, 0, 5);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const fm::SpamVerdictInput verdict_input{"high", "", rules, 5, 5, "", ""};
  if (rules.find("{$fn_f") == std::string_view::npos) {
    const fm::SpamVerdictResult result = fm::SpamVerdict(verdict_input, parsed, context);
    if (!result.description.starts_with("SPAM-RULES: ")) std::abort();
  }
  return 0;
}
