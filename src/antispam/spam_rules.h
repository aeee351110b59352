#pragma once
// The rule language of the spam scoring: one rule per line, a function and an optional
// score after the last ":" that no "}" follows ("{$fn_httplink}:5", "{$fn_body:casino}:3",
// "cheap pills:2"). Functions begin "{$fn_"; any other text, and a function this server
// does not know or whose braces do not close, is a pattern searched in the subject and
// body. Counting functions (links, rule files) score once per hit and stop as soon as the
// running total reaches the threshold; a rule file scan ends with no match after 60 s.
//
// Thread-safety: pure functions over the caller's message and context.

#include <string>
#include <string_view>
#include <vector>

#include "antispam/spam_message.h"
#include "antispam/spam_texts.h"

namespace fm {

struct SpamRule {
  std::string function;  // the rule without its score
  int score = 1;
};

// Splits a rule line into its function and score.
SpamRule ParseSpamRule(std::string_view line);

// What the rules of one message and recipient share. A context serves one message for as
// long as that message lives: its texts are worked out from the message it is first used
// with (another message object starts them afresh).
struct SpamRuleContext {
  std::string recipient;                     // the recipient address
  std::vector<std::string> trusted_domains;  // link hosts that do not count
  std::string program_folder;                // relative rule file names start here
  std::string last_link;                     // the last untrusted link {$fn_httplink} found
  bool unknown_function = false;             // a "{$fn_" rule fell back to plain text
  int file_scan_limit_ms = 60000;
  int file_recheck_ms = 1000;                // a rule file is looked at for changes this often
  SpamTexts texts;                           // the message's texts, filled as rules ask
};

// Evaluates `rule`; on a match `score` is its score (times the hits of a counting
// function). `total` and `threshold` give the early stop of counting functions.
bool EvaluateSpamRule(const SpamRule& rule, const SpamMessage& message, SpamRuleContext& context, int& score,
                      int total, int threshold);

// The trusted link domains from the rows of `_avs_trusteddomain`; the row
// "{$sender_domain}" stands for the domains of the originating sender and the From
// address, each with its parent domain where that is a real domain.
std::vector<std::string> TrustedLinkDomains(std::string_view rows, std::string_view header);

// Whether `host` is one of `domains` or below one.
bool IsTrustedHost(std::string_view host, const std::vector<std::string>& domains);

}  // namespace fm
