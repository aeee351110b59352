#include "core/pattern_match.h"

#include "core/text_util.h"
#include "platform/regex.h"

namespace fm {
namespace {

constexpr std::string_view kWordOpen = "{$w:";
constexpr std::string_view kListSeparators = ",;\n\r\t";

bool SameChar(char a, char b, bool match_case) { return match_case ? a == b : ToLowerAscii(a) == ToLowerAscii(b); }

bool SameText(std::string_view a, std::string_view b, bool match_case) {
  return match_case ? a == b : EqualsIgnoreCase(a, b);
}

// Star-and-question matching without recursion. Only the most recent star is ever
// resumed: whatever an earlier star could absorb, the later one can absorb as well, so
// retrying earlier stars never finds a match the last one missed. That keeps the worst
// case at pattern length times text length. `lead`/`trail` stand for a star before and
// after the pattern, so the helpers need not build a new pattern string.
bool Glob(std::string_view pattern, std::string_view text, bool match_case, bool lead, bool trail) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star_p = lead ? 0 : kNone;  // pattern position just after the last star
  std::size_t star_t = 0;                 // text position that star currently absorbs up to
  while (t < text.size()) {
    if (p == pattern.size() && trail) return true;
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || SameChar(pattern[p], text[t], match_case))) {
      ++p;
      ++t;
    } else if (star_p != kNone) {
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool WholeWordMatch(std::string_view word, std::string_view text, bool match_case, bool lead, bool trail) {
  const std::size_t w = word.size();
  const std::size_t n = text.size();
  if (w == 0 || w > n) return false;
  if (!lead && !trail) return SameText(text, word, match_case);
  if (!lead) return (n == w || IsWordSeparator(text[w])) && SameText(text.substr(0, w), word, match_case);
  if (!trail) return (n == w || IsWordSeparator(text[n - w - 1])) && SameText(text.substr(n - w), word, match_case);
  for (std::size_t i = 0; i + w <= n; ++i) {
    if (i > 0 && !IsWordSeparator(text[i - 1])) continue;
    if (i + w < n && !IsWordSeparator(text[i + w])) continue;
    if (SameText(text.substr(i, w), word, match_case)) return true;
  }
  return false;
}

// Sends a pattern to the whole-word matcher when it has the "{$w:word}" shape (stars
// around the braces allowed), and to the wildcard matcher otherwise.
bool MatchShaped(std::string_view pattern, std::string_view text, bool match_case, bool lead, bool trail) {
  std::size_t first = 0;
  while (first < pattern.size() && pattern[first] == '*') ++first;
  std::size_t last = pattern.size();
  while (last > first && pattern[last - 1] == '*') --last;
  std::string_view core = pattern.substr(first, last - first);
  if (core.size() > kWordOpen.size() && core.back() == '}' && StartsWithIgnoreCase(core, kWordOpen)) {
    std::string_view word = core.substr(kWordOpen.size(), core.size() - kWordOpen.size() - 1);
    return WholeWordMatch(word, text, match_case, lead || first > 0, trail || last < pattern.size());
  }
  return Glob(pattern, text, match_case, lead, trail);
}

// An empty setting or one starting with "0" is how a rule is left switched off.
bool RuleDisabled(std::string_view pattern) { return pattern.empty() || pattern.front() == '0'; }

bool RegexSearch(std::string_view pattern, std::string_view text, bool match_case, bool* compiled) {
  auto regex = platform::Regex::Compile(pattern, !match_case);
  *compiled = regex.has_value();
  return regex && regex->Search(text);
}

}  // namespace

bool IsWordSeparator(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || u == '\n' || u == '\r' || (u >= 0x20 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) ||
         (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

bool WildcardMatch(std::string_view pattern, std::string_view text, bool match_case) {
  if (pattern.empty()) return false;
  return MatchShaped(pattern, text, match_case, false, false);
}

bool MatchExact(std::string_view pattern, std::string_view text, bool match_case) {
  return !RuleDisabled(pattern) && MatchShaped(pattern, text, match_case, false, false);
}

// A star the pattern already has changes nothing when another is assumed next to it,
// so the helpers assume theirs unconditionally.
bool MatchContains(std::string_view pattern, std::string_view text, bool match_case) {
  return !RuleDisabled(pattern) && MatchShaped(pattern, text, match_case, true, true);
}

bool MatchBegins(std::string_view pattern, std::string_view text, bool match_case) {
  return !RuleDisabled(pattern) && MatchShaped(pattern, text, match_case, false, true);
}

bool MatchEnds(std::string_view pattern, std::string_view text, bool match_case) {
  return !RuleDisabled(pattern) && MatchShaped(pattern, text, match_case, true, false);
}

bool MatchPattern(MatchMode mode, std::string_view pattern, std::string_view text, bool match_case) {
  if (RuleDisabled(pattern)) return false;
  bool compiled = false;
  switch (mode) {
    case MatchMode::kExact:
      return MatchExact(pattern, text, match_case);
    case MatchMode::kContains:
      return MatchContains(pattern, text, match_case);
    case MatchMode::kNotContains:
      return !MatchContains(pattern, text, match_case);
    case MatchMode::kBegins:
      return MatchBegins(pattern, text, match_case);
    case MatchMode::kEnds:
      return MatchEnds(pattern, text, match_case);
    case MatchMode::kRegex:
      return RegexSearch(pattern, text, match_case, &compiled);
    case MatchMode::kNotRegex: {
      const bool found = RegexSearch(pattern, text, match_case, &compiled);
      return compiled && !found;
    }
    case MatchMode::kNotExact:
      return !MatchExact(pattern, text, match_case);
  }
  return false;
}

bool MatchPattern(int mode, std::string_view pattern, std::string_view text, bool match_case) {
  if (mode < static_cast<int>(MatchMode::kExact) || mode > static_cast<int>(MatchMode::kNotExact)) return false;
  return MatchPattern(static_cast<MatchMode>(mode), pattern, text, match_case);
}

bool MatchAnyPattern(std::string_view list, std::string_view text) {
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(kListSeparators);
    std::string_view entry = TrimView(list.substr(0, end), " ");
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty() || entry.starts_with("//")) continue;
    if (WildcardMatch(entry, text, false)) return true;
  }
  return false;
}

}  // namespace fm
