#pragma once
// The wildcard and rule matching shared by every list in the server (relay and filter
// rules, address lists, host lists).
//
// Wildcards: "*" matches any run of characters, empty included; "?" matches exactly one
// byte (a non-ASCII UTF-8 character is several bytes, so it takes several "?"). Without
// `match_case`, ASCII letters compare without regard to case; every other byte compares
// exactly. A pattern always covers the whole text; the Contains/Begins/Ends helpers add
// the stars for the caller. Matching time is bounded by pattern length times text length,
// whatever the pattern.
//
// Whole words: a pattern "{$w:word}", optionally with "*" before and/or after it, matches
// `word` only where it stands as a whole word, i.e. the text byte just before and just
// after it is a separator or the edge of the text:
//   "{$w:word}"    the text is exactly the word
//   "*{$w:word}"   the text ends with the word
//   "{$w:word}*"   the text begins with the word
//   "*{$w:word}*"  the word appears anywhere in the text
// The word is taken literally ("*" and "?" inside it are ordinary characters) apart from
// the case rule; an empty word never matches. Separators are blank, tab, CR, LF and the
// ASCII punctuation ranges 0x20-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7B-0x7E; digits, letters,
// other control bytes and all bytes from 0x7F up count as word characters. A pattern with
// anything else around the braces is an ordinary wildcard pattern with literal braces.

#include <string_view>

namespace fm {

// How a rule compares its pattern with the text, as the numbers stored in rule files.
enum class MatchMode : int {
  kExact = 1,
  kContains = 2,
  kNotContains = 3,
  kBegins = 4,
  kEnds = 5,
  kRegex = 6,
  kNotRegex = 7,
  kNotExact = 8,
};

// Whether the separator rule of whole-word patterns treats `c` as a separator.
bool IsWordSeparator(char c);

// `pattern` against the whole `text`, with the wildcard and whole-word rules above. An
// empty pattern never matches (not even an empty text); no other pattern is set apart here:
// lists such as host and IP lists use this directly.
bool WildcardMatch(std::string_view pattern, std::string_view text, bool match_case = false);

// The rule helpers. A rule whose pattern is empty or begins with "0" is switched off and
// never matches, in every mode, the negating ones included.
//   MatchExact:    the pattern covers the whole text.
//   MatchContains: as if "*" were added at both ends of the pattern when missing.
//   MatchBegins:   as if "*" were appended when missing.
//   MatchEnds:     as if "*" were prepended when missing.
bool MatchExact(std::string_view pattern, std::string_view text, bool match_case = false);
bool MatchContains(std::string_view pattern, std::string_view text, bool match_case = false);
bool MatchBegins(std::string_view pattern, std::string_view text, bool match_case = false);
bool MatchEnds(std::string_view pattern, std::string_view text, bool match_case = false);

// A rule by its mode number (see MatchMode). Modes 6 and 7 search with a PCRE2 regular
// expression, caseless unless `match_case`; the expression is compiled on every call, so
// hot paths should keep a platform::Regex of their own. A regular expression that does not
// compile never matches, in mode 7 as well: a broken "does not match" rule must not let
// everything through an allow list. An unknown mode never matches.
bool MatchPattern(int mode, std::string_view pattern, std::string_view text, bool match_case = false);
bool MatchPattern(MatchMode mode, std::string_view pattern, std::string_view text, bool match_case = false);

// Whether any entry of a list matches the whole `text` by WildcardMatch without regard to
// case, e.g. "*-daemon@*, daemon@*, postmaster@*" against an address. Entries are
// separated by ",", ";", LF, CR or tab and trimmed of blanks; empty entries and entries
// beginning with "//" (comments) are skipped.
bool MatchAnyPattern(std::string_view list, std::string_view text);

}  // namespace fm
