/*
 * Decides whether one message is spam for one recipient. The level picks the rule list and
 * threshold, and SPF notes written at reception can end the decision at once. Rule scores then add
 * up until the threshold is reached. After that come, in order, the blocklist status, a
 * definite-spam rule, the domain's keyword lines and the user's keyword lines. The shared context
 * carries text caches and the last link found between rule evaluations.
 */
#include "antispam/spam_verdict.h"

#include <climits>
#include <sstream>

#include "core/text_util.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

// A rule scoring below this, say -200, whitelists: it ends the rule loop, cancels the blocklist
// verdict and skips the missing-SPF penalty, though keyword lines still run.
constexpr int kWhitelistScore = -199;  // a score below this trusts the message
// A rule scoring exactly 200 does not add to the total; it marks the message spam after the loop.
constexpr int kDefiniteSpamScore = 200;

// Runs the keyword lines of `keywords`; the first that matches names the verdict.
bool KeywordMatch(std::string_view keywords, const SpamMessage& message, SpamRuleContext& context,
                  std::string& matched) {
  std::istringstream lines{std::string(keywords)};
  int count = 0;
  for (std::string line; count < kMaxKeywordLines && std::getline(lines, line); ++count) {
    const SpamRule rule = ParseSpamRule(line);
    if (rule.function.empty()) continue;
    int score = 0;
    // Total 0 and threshold 1 let a counting function end its count early, since only whether the
    // line matches matters here.
    if (EvaluateSpamRule(rule, message, context, score, 0, 1)) {
      matched = rule.function;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view SpamLevelName(std::string_view level) {
  // The order matters: text holding both "yes" and "high" counts as low.
  if (FindIgnoreCase(level, "yes") != std::string_view::npos) return "low";
  if (FindIgnoreCase(level, "high") != std::string_view::npos) return "high";
  if (FindIgnoreCase(level, "exclusive") != std::string_view::npos) return "exclusive";
  return "off";
}

bool SpamLevelOn(std::string_view level) { return SpamLevelName(level) != "off"; }

SpamVerdictResult SpamVerdict(const SpamVerdictInput& input, const SpamMessage& message, SpamRuleContext& context) {
  SpamVerdictResult out;
  std::string status;
  bool rbl_listed = GetHeader(message.header, "X-FMS-RBLS-Status", status);
  out.description = "SPAM-RULES: ";
  if (rbl_listed) out.description += "list on RBLS; ";

  std::string_view rules;
  int threshold = 0;
  bool high = false;
  const std::string_view level = SpamLevelName(input.level);
  if (level == "low") {
    rules = input.low_rules;
    threshold = input.low_threshold;
  } else if (level == "high") {
    rules = input.high_rules;
    threshold = input.high_threshold;
    high = true;
  } else if (level == "exclusive") {
    out.checked = out.spam = true;
    out.description += "User exclusive anti-spam - Sender is not in contacts and trusted users; ";
    return out;
  } else {
    return out;
  }
  out.checked = true;

  const std::string notes = HeaderValue(message.header, "X-FMS-AntiSpam");
  if (FindIgnoreCase(notes, "spf=softfail") != std::string::npos ||
      FindIgnoreCase(notes, "spf=fail") != std::string::npos) {
    out.spam = true;
    out.description += "SPF is fail; ";
    return out;
  }
  const bool spf_pass = FindIgnoreCase(notes, "spf=pass") != std::string::npos;
  const bool spf_good = spf_pass || FindIgnoreCase(notes, "trust=") != std::string::npos ||
                        FindIgnoreCase(notes, "mxa=true") != std::string::npos;

  bool whitelisted = false;
  bool definite = false;
  int total = 0;
  std::istringstream lines{std::string(rules)};
  for (std::string line; std::getline(lines, line);) {
    const SpamRule rule = ParseSpamRule(line);
    if (rule.function.empty()) continue;
    int score = 0;
    if (!EvaluateSpamRule(rule, message, context, score, total, threshold)) continue;
    const bool is_link = EqualsIgnoreCase(rule.function, "{$fn_httplink}");
    // At low level an SPF pass leaves only the link rule counting; other matches are neither
    // described nor scored.
    if (!high && spf_pass && !is_link) continue;
    out.description += rule.function + "/" + std::to_string(score) + "; ";
    if (is_link) out.description += " - " + context.last_link;
    if (score < kWhitelistScore) {
      rbl_listed = false;
      whitelisted = true;
      break;
    }
    if (score == kDefiniteSpamScore) {
      definite = true;
      continue;
    }
    // Clamped to half the int range so repeated large scores cannot overflow, and the total handed
    // to later counting functions stays in range.
    total = static_cast<int>(std::clamp<long long>(static_cast<long long>(total) + score, INT_MIN / 2, INT_MAX / 2));
    // Example: with threshold 5, rules scoring 3 then 2 reach 5 and end as spam without the
    // blocklist or keyword checks.
    if (total >= threshold) {
      out.spam = true;
      return out;
    }
  }
  if (rbl_listed || definite) {
    out.spam = true;
    return out;
  }
  std::string matched;
  if (KeywordMatch(input.domain_keywords, message, context, matched)) {
    out.description += "domain-spamkeywords: " + matched + ";";
    out.spam = true;
    return out;
  }
  if (KeywordMatch(input.user_keywords, message, context, matched)) {
    out.description += "user-spamkeywords: " + matched + ";";
    out.spam = true;
    return out;
  }
  // At high level, no whitelist and no SPF pass, trust note or MX/A note makes the message spam;
  // low level lets it through.
  if (whitelisted || spf_good) return out;
  if (high) {
    out.description += "SPF/MX/A is not passed; ";
    out.spam = true;
  }
  return out;
}

}  // namespace fm
