// Spam rules come from administrators and users (the "spamkeywords" settings can be
// written through web access), and the message comes from anyone. The input is split at
// the first NUL: before it a rule list, after it a message. Every rule is parsed and
// evaluated, and the whole list goes through the verdict; nothing may crash or run away.
// The rule list is also written as a word file: its lines must count as the shared
// matcher counts them, however the word-file search finds them.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/pattern_match.h"
#include "core/text_util.h"

#include "antispam/spam_rules.h"
#include "antispam/spam_verdict.h"

namespace {

// The hits of `rules` as a word file ({$fn_fbody:...} or, with `word`, {$fn_fbodyw:...}),
// line by line through the shared matcher.
int ExpectedHits(std::string_view rules, std::string_view body, bool word) {
  int hits = 0;
  std::size_t start = 0;
  while (start < rules.size()) {
    std::size_t end = rules.find('\n', start);
    if (end == std::string_view::npos) end = rules.size();
    const std::string line = fm::Trim(rules.substr(start, end - start), "\r\n<>, \t");
    start = end + 1;
    if (line.empty()) continue;
    if (fm::MatchContains(word ? "{$w:" + line + "}" : line, body)) ++hits;
  }
  return hits;
}

void CheckWordFile(std::string_view rules, const fm::SpamMessage& message) {
  // A new name for every input: the rule-file cache knows a file by its name and stamp.
  static int serial = 0;
  const std::string path = "/tmp/ferrymail-spam-fuzz-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  std::ofstream(path, std::ios::binary) << rules;
  for (const bool word : {false, true}) {
    fm::SpamRuleContext context;
    int score = 0;
    const fm::SpamRule rule{std::string(word ? "{$fn_fbodyw:" : "{$fn_fbody:") + path + "}", 1};
    fm::EvaluateSpamRule(rule, message, context, score, 0, 1 << 30);
    if (score != ExpectedHits(rules, message.body, word)) std::abort();
  }
  std::remove(path.c_str());
}

}  // namespace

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
  CheckWordFile(rules, parsed);
  const fm::SpamVerdictInput verdict_input{"high", "", rules, 5, 5, "", ""};
  if (rules.find("{$fn_f") == std::string_view::npos) {
    const fm::SpamVerdictResult result = fm::SpamVerdict(verdict_input, parsed, context);
    if (!result.description.starts_with("SPAM-RULES: ")) std::abort();
  }
  return 0;
}
