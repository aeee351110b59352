#include "core/pattern_match.h"

#include <algorithm>
#include <array>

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

// Whether `segment` ("?" standing for any one byte) matches `text` at `at`.
bool SegmentAt(std::string_view segment, std::string_view text, std::size_t at, bool match_case) {
  if (at > text.size() || segment.size() > text.size() - at) return false;
  for (std::size_t i = 0; i < segment.size(); ++i)
    if (segment[i] != '?' && !SameChar(segment[i], text[at + i], match_case)) return false;
  return true;
}

// The leftmost position at or after `from` where `segment` (not empty) matches, or npos.
// Horspool's skip table: a word list entry is searched for in megabytes of body text, so
// most bytes are stepped over rather than compared.
std::size_t FindSegment(std::string_view segment, std::string_view text, std::size_t from, bool match_case) {
  const std::size_t m = segment.size();
  if (from > text.size() || m > text.size() - from) return std::string_view::npos;
  auto fold = [match_case](char c) { return static_cast<unsigned char>(match_case ? c : ToLowerAscii(c)); };
  // A "?" matches anything, so no shift may carry the window past it.
  std::size_t widest = m;
  for (std::size_t k = 0; k + 1 < m; ++k)
    if (segment[k] == '?') widest = m - 1 - k;
  std::array<std::size_t, 256> shift;
  shift.fill(widest);
  for (std::size_t k = 0; k + 1 < m; ++k) {
    if (segment[k] == '?') continue;
    const unsigned char folded = fold(segment[k]);
    shift[folded] = std::min(shift[folded], m - 1 - k);
    if (!match_case && folded >= 'a' && folded <= 'z') shift[folded - 'a' + 'A'] = shift[folded];
  }
  const char last = segment[m - 1];
  for (std::size_t at = from; at + m <= text.size();) {
    const char end = text[at + m - 1];
    if ((last == '?' || SameChar(last, end, match_case)) && SegmentAt(segment, text, at, match_case))
      return at;
    at += shift[static_cast<unsigned char>(end)];
  }
  return std::string_view::npos;
}

// Star-and-question matching: the text between stars is matched at its leftmost place,
// which is all a star needs (whatever a later match would allow, the leftmost allows as
// well), so each piece is searched for once, left to right: usually a fraction of a pass
// over the text, never more than pattern length times text length.
// `lead`/`trail` stand for a star before and after the pattern, so the helpers need not
// build a new pattern string.
bool Glob(std::string_view pattern, std::string_view text, bool match_case, bool lead, bool trail) {
  constexpr std::size_t kNone = std::string_view::npos;
  const std::size_t first_star = pattern.find('*');
  if (first_star == kNone) {
    if (!lead && !trail) return text.size() == pattern.size() && SegmentAt(pattern, text, 0, match_case);
    if (!lead) return SegmentAt(pattern, text, 0, match_case);
    if (!trail)
      return text.size() >= pattern.size() &&
             SegmentAt(pattern, text, text.size() - pattern.size(), match_case);
    return pattern.empty() || FindSegment(pattern, text, 0, match_case) != kNone;
  }
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view head = lead ? std::string_view() : pattern.substr(0, first_star);
  const std::string_view tail = trail ? std::string_view() : pattern.substr(last_star + 1);
  if (head.size() + tail.size() > text.size() || !SegmentAt(head, text, 0, match_case) ||
      !SegmentAt(tail, text, text.size() - tail.size(), match_case))
    return false;
  const std::size_t middle_start = lead ? 0 : first_star + 1;
  const std::size_t middle_end = trail ? pattern.size() : last_star;
  const std::string_view inside = text.substr(0, text.size() - tail.size());
  std::size_t at = head.size();
  for (std::size_t start = middle_start; start < middle_end;) {
    std::size_t stop = pattern.find('*', start);
    if (stop == kNone || stop > middle_end) stop = middle_end;
    if (stop > start) {
      const std::string_view segment = pattern.substr(start, stop - start);
      const std::size_t found = FindSegment(segment, inside, at, match_case);
      if (found == kNone) return false;
      at = found + segment.size();
    }
    start = stop + 1;
  }
  return true;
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
