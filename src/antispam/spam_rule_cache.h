#pragma once
// What the spam rules would otherwise read and compile again for every message and
// recipient: the patterns of rule files, re-read only when a file's inode, size or
// modification time changes, and compiled regular expressions. Reading a word file and
// compiling its expressions per message made scoring the delivery bottleneck. A file is
// looked at for changes at most once per recheck interval (a second in delivery): a stat
// per rule and message was one in eight of the system calls of delivery with every rule.
//
// Memory is bounded: a rule file is read up to kMaxSpamRuleFile bytes, and each cache
// starts afresh once it would hold more than its limit of bytes or entries.
//
// Thread-safety: one process-wide cache behind a mutex; what it hands out is immutable
// and shared (platform::Regex may be searched from several threads at once).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // For word files, the plain lines (IsPlainSpamPattern) of two or more characters by
  // their first two lower-cased bytes: the lines starting with bytes b0 b1 are
  // pair_lines[pair_start[b0 * 256 + b1] .. pair_start[b0 * 256 + b1 + 1]), so that one
  // pass over a text finds all of them. Empty when there are none.
  std::vector<std::uint32_t> pair_start;
  std::vector<std::uint32_t> pair_lines;
  // The lines that are not in the pair index.
  std::vector<std::uint32_t> other_lines;
  // For word files, the one-word lines (no word separator) by their lower-cased text: such
  // a line stands in a text as a whole word exactly when it is one of the text's words.
  std::unordered_map<std::string, std::vector<std::uint32_t>> word_lines;
  std::size_t longest_word = 0;
  // The lines that are not one word.
  std::vector<std::uint32_t> phrase_lines;
};

// Whether a contains pattern is plain text, so that the shared matcher's answer is a
// search without regard to (ASCII) case: no wildcard, no whole-word form, and not
// switched off by a leading "0".
bool IsPlainSpamPattern(std::string_view pattern);

// The rule file at `path` as word patterns or, with `expressions`, as regular
// expressions; null when it cannot be opened. A copy checked against the file less than
// `recheck` ago is taken as it is.
std::shared_ptr<const SpamRuleFile> SpamRuleFileAt(const std::string& path, bool expressions,
                                                   std::chrono::steady_clock::duration recheck);

// `pattern` compiled caseless; null when it does not compile.
std::shared_ptr<const platform::Regex> SpamExpression(std::string_view pattern);

}  // namespace fm
