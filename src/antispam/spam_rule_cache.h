#pragma once
// What the spam rules would otherwise read and compile again for every message and
// recipient: the patterns of rule files, re-read only when a file's size or modification
// time changes, and compiled regular expressions. Reading a word file and compiling its
// expressions per message made scoring the delivery bottleneck.
//
// Memory is bounded: a rule file is read up to kMaxSpamRuleFile bytes, and each cache
// starts afresh once it would hold more than its limit.
//
// Thread-safety: one process-wide cache behind a mutex; what it hands out is immutable
// and shared (platform::Regex may be searched from several threads at once).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex.h"

namespace fm {

// Rule files larger than this are read only up to it.
inline constexpr std::size_t kMaxSpamRuleFile = 16 * 1024 * 1024;

struct SpamRuleFile {
  // The non-empty lines, trimmed of line ends and, for word files, of "<", ">", ",",
  // blanks and tabs.
  std::vector<std::string> patterns;
  // The same patterns lower-cased (ASCII, as the shared matcher folds case).
  std::vector<std::string> lowered;
  // For expression files, each pattern compiled caseless (null when it does not compile).
  std::vector<std::shared_ptr<const platform::Regex>> expressions;
};

// The rule file at `path` as word patterns or, with `expressions`, as regular
// expressions; null when it cannot be opened.
std::shared_ptr<const SpamRuleFile> SpamRuleFileAt(const std::string& path, bool expressions);

// `pattern` compiled caseless; null when it does not compile.
std::shared_ptr<const platform::Regex> SpamExpression(std::string_view pattern);

}  // namespace fm
