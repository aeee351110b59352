/*
 * Pins down the rules of WildcardMatch, MatchPattern, the named MatchExact, MatchContains,
 * MatchBegins and MatchEnds helpers, and MatchAnyPattern, one table case per rule. WildcardMatch
 * is the base: '*' takes any run of bytes, '?' takes exactly one byte, and letters compare without
 * case unless match_case is set. A pattern that is a {$w:word} form, or that form with stars
 * directly around it, demands a whole word bounded by separator bytes. MatchPattern picks a mode
 * by number or by MatchMode and refuses an empty pattern or one starting with 0. MatchAnyPattern
 * splits a list into entries, skips // comments and matches each entry against the whole text. Two
 * timed tests bound the cost of star backtracking and of hostile regexes.
 */
#include "core/pattern_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace fm {
namespace {

using namespace std::literals;

struct WildCase {
  const char* name;
  std::string_view pattern;
  std::string_view text;
  // When false, only ASCII letters fold. The Case cases show that '[' and '{', which also differ
  // by 0x20, stay distinct, and that non-ASCII bytes never fold.
  bool match_case;
  bool expected;
};

class WildcardTest : public testing::TestWithParam<WildCase> {};

TEST_P(WildcardTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(WildcardMatch(c.pattern, c.text, c.match_case), c.expected)
      << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
}

// A star takes any run, the empty run included, and a run of stars acts as one star. Matching must
// retry a star at later offsets. For *abc against ababc, the try at offset 0 fails when c meets a,
// offset 1 fails at once, and offset 2 lines abc up. The last case shows that a '*' in the text is
// just a byte.
INSTANTIATE_TEST_SUITE_P(
    Stars, WildcardTest,
    testing::Values(WildCase{"StarMatchesEmpty", "*", "", false, true},
                    WildCase{"StarMatchesAnything", "*", "abc", false, true},
                    WildCase{"RunOfStarsMatchesEmpty", "***", "", false, true},
                    WildCase{"RunOfStarsMatchesAnything", "***", "xyz", false, true},
                    WildCase{"TrailingStarMatchesNothingMore", "a*", "a", false, true},
                    WildCase{"TrailingStarMatchesRest", "a*", "abc", false, true},
                    WildCase{"TrailingStarsMatchNothingMore", "a***", "a", false, true},
                    WildCase{"TrailingStarNeedsPrefix", "a*", "ba", false, false},
                    WildCase{"LeadingStar", "*a", "ba", false, true},
                    WildCase{"LeadingStarOnlySuffix", "*a", "a", false, true},
                    WildCase{"LeadingStarWrongEnd", "*a", "ab", false, false},
                    WildCase{"StarInMiddle", "a*c", "abbbc", false, true},
                    WildCase{"StarInMiddleEmpty", "a*c", "ac", false, true},
                    WildCase{"StarInMiddleTextTooLong", "a*c", "abcd", false, false},
                    WildCase{"NeedsBacktrack", "*abc", "ababc", false, true},
                    WildCase{"NeedsBacktrackTwice", "a*b*c", "aXbYbZc", false, true},
                    WildCase{"BacktrackFails", "a*b*c", "aXbYbZ", false, false},
                    WildCase{"StarsAroundText", "*b*", "abc", false, true},
                    WildCase{"StarsAroundMissingText", "*x*", "abc", false, false},
                    WildCase{"StarLiteralInTextMatchedByStar", "a*", "a*", false, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A '?' consumes exactly one byte of any value: a star, a NUL, or one byte of a multibyte
// sequence. So the two-byte non-ASCII text needs two question marks. In *? against a, the star
// takes nothing and the question mark takes the a.
INSTANTIATE_TEST_SUITE_P(
    Questions, WildcardTest,
    testing::Values(WildCase{"QuestionNeedsOneChar", "?", "", false, false},
                    WildCase{"QuestionMatchesOne", "?", "x", false, true},
                    WildCase{"QuestionNotTwo", "?", "xy", false, false},
                    WildCase{"QuestionsCountChars", "???", "abc", false, true},
                    WildCase{"QuestionsTooFew", "??", "abc", false, false},
                    WildCase{"QuestionThenStarNeedsOne", "?*", "", false, false},
                    WildCase{"StarThenQuestion", "*?", "a", false, true},
                    WildCase{"QuestionMatchesStarChar", "a?c", "a*c", false, true},
                    WildCase{"QuestionIsOneByte", "?", "\xC3\xA4", false, false},
                    WildCase{"TwoQuestionsForTwoBytes", "??", "\xC3\xA4", false, true},
                    WildCase{"QuestionMatchesNul", "a?b", "a\0b"sv, false, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Literal bytes compare one for one, and the whole text must be used up. An empty pattern matches
// nothing, not even empty text. A leading 0 is an ordinary byte at this level, and only
// MatchPattern treats it as switched off. The NUL cases build views with sv so the embedded NUL
// counts as a byte instead of ending the string.
INSTANTIATE_TEST_SUITE_P(
    Literals, WildcardTest,
    testing::Values(WildCase{"Exact", "abc", "abc", false, true},
                    WildCase{"TextLonger", "abc", "abcd", false, false},
                    WildCase{"TextShorter", "abcd", "abc", false, false},
                    WildCase{"EmptyText", "a", "", false, false},
                    WildCase{"EmptyPatternNeverMatchesEmpty", "", "", false, false},
                    WildCase{"EmptyPatternNeverMatchesText", "", "a", false, false},
                    WildCase{"ZeroIsOrdinaryHere", "0*", "012", false, true},
                    WildCase{"Address", "*@example.com", "User@Example.COM", false, true},
                    WildCase{"AddressOtherDomain", "*@example.com", "user@example.org", false, false},
                    WildCase{"NulInBoth", "a\0*"sv, "a\0bc"sv, false, true},
                    WildCase{"NulDiffers", "a\0"sv, "a\1"sv, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Folding covers letters only. '[' against '{', '@' against '`', '\' against '|' and '^' against
// '~' each differ by the same 0x20 as upper and lower case letters, yet must not match. Two
// different non-ASCII byte sequences never match each other; equal bytes do.
INSTANTIATE_TEST_SUITE_P(
    Case, WildcardTest,
    testing::Values(WildCase{"IgnoredByDefault", "ABC", "abc", false, true},
                    WildCase{"IgnoredByDefaultOtherWay", "abc", "AbC", false, true},
                    WildCase{"IgnoredWithWildcards", "A*c?", "abcD", false, true},
                    WildCase{"KeptOnRequest", "abc", "ABC", true, false},
                    WildCase{"KeptOnRequestSame", "abc", "abc", true, true},
                    WildCase{"KeptOnRequestWithStar", "a*C", "abc", true, false},
                    WildCase{"BracketIsNotBrace", "[", "{", false, false},
                    WildCase{"AtIsNotBacktick", "@", "`", false, false},
                    WildCase{"BackslashIsNotBar", "\\", "|", false, false},
                    WildCase{"CaretIsNotTilde", "^", "~", false, false},
                    WildCase{"DigitsExact", "1", "1", false, true},
                    WildCase{"NonAsciiNotFolded", "\xC3\x84", "\xC3\xA4", false, false},
                    WildCase{"NonAsciiSameBytes", "\xC3\xA4", "\xC3\xA4", false, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The {$w:...} form counts only as the whole pattern or with stars right around it. Alone it must
// equal the text. *{$w:x} needs x at the end, after a separator or the start of text. {$w:x}*
// needs x at the start, followed by a separator or the end. *{$w:x}* needs any bounded occurrence,
// and the search goes past a failed candidate: in xcat cat, the cat at offset 1 follows x, so the
// one at offset 5 is used. Inside the braces, * and ? are literal. Extra text after the brace, a ?
// before it or a missing brace makes the whole pattern an ordinary wildcard. An empty word never
// matches.
INSTANTIATE_TEST_SUITE_P(
    WholeWords, WildcardTest,
    testing::Values(WildCase{"AloneIsWholeText", "{$w:cat}", "cat", false, true},
                    WildCase{"AloneIgnoresCase", "{$w:cat}", "CAT", false, true},
                    WildCase{"AloneKeepsCaseOnRequest", "{$w:cat}", "CAT", true, false},
                    WildCase{"AloneNotWithMore", "{$w:cat}", "cat food", false, false},
                    WildCase{"AloneNotWithSpaceAfter", "{$w:cat}", "cat ", false, false},
                    WildCase{"UpperW", "{$W:cat}", "cat", false, true},
                    WildCase{"EndsWithWord", "*{$w:cat}", "the cat", false, true},
                    WildCase{"EndsWithWordWholeText", "*{$w:cat}", "cat", false, true},
                    WildCase{"EndsWithPartOfWord", "*{$w:cat}", "bobcat", false, false},
                    WildCase{"EndsWithWordThenDot", "*{$w:cat}", "the cat.", false, false},
                    WildCase{"BeginsWithWord", "{$w:cat}*", "cat food", false, true},
                    WildCase{"BeginsWithWordWholeText", "{$w:cat}*", "cat", false, true},
                    WildCase{"BeginsWithPartOfWord", "{$w:cat}*", "catfood", false, false},
                    WildCase{"BeginsAfterSpace", "{$w:cat}*", " cat", false, false},
                    WildCase{"ContainsWord", "*{$w:cat}*", "a cat b", false, true},
                    WildCase{"ContainsWordWholeText", "*{$w:cat}*", "cat", false, true},
                    WildCase{"ContainsWordAtStart", "*{$w:cat}*", "cat, dog", false, true},
                    WildCase{"ContainsWordAtEnd", "*{$w:cat}*", "dog/cat", false, true},
                    WildCase{"ContainsPartOfWord", "*{$w:cat}*", "concatenate", false, false},
                    WildCase{"ContainsLaterOccurrence", "*{$w:cat}*", "xcat cat", false, true},
                    WildCase{"ContainsOnlyPartials", "*{$w:cat}*", "catx xcat", false, false},
                    WildCase{"ContainsIgnoresCase", "*{$w:cat}*", "A CAT!", false, true},
                    WildCase{"ContainsKeepsCase", "*{$w:Cat}*", "a cat", true, false},
                    WildCase{"DigitIsWordChar", "*{$w:cat}*", "cat9", false, false},
                    WildCase{"UnderscoreIsSeparator", "*{$w:cat}*", "my_cat_x", false, true},
                    WildCase{"NonAsciiIsWordChar", "*{$w:cat}*", "\xC3\xA4" "cat", false, false},
                    WildCase{"WordLongerThanText", "*{$w:cats}*", "cat", false, false},
                    WildCase{"RunsOfStars", "**{$w:cat}**", "a cat b", false, true},
                    WildCase{"WordStarIsLiteral", "{$w:c*t}", "cat", false, false},
                    WildCase{"WordStarLiteralMatches", "{$w:c*t}", "c*t", false, true},
                    WildCase{"WordQuestionIsLiteral", "*{$w:c?t}*", "a cut b", false, false},
                    WildCase{"WordQuestionLiteralMatches", "*{$w:c?t}*", "a c?t b", false, true},
                    WildCase{"WordWithSpace", "*{$w:free money}*", "get free money now", false, true},
                    WildCase{"EmptyWord", "{$w:}", "", false, false},
                    WildCase{"EmptyWordContains", "*{$w:}*", "a b", false, false},
                    WildCase{"TextAfterBraceIsOrdinary", "{$w:cat}x", "{$w:cat}x", false, true},
                    WildCase{"TextAfterBraceNoWordRule", "{$w:cat}x", "cat x", false, false},
                    WildCase{"MissingBraceIsOrdinary", "{$w:cat", "{$w:cat", false, true},
                    WildCase{"MissingBraceNoWordRule", "{$w:cat", "cat", false, false},
                    WildCase{"QuestionBeforeIsOrdinary", "?{$w:cat}", "x{$w:cat}", false, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every byte value against the separator rule: "x<c>cat<c>x" holds "cat" as a whole word
// exactly when <c> is a separator.
TEST(WholeWordSeparators, EveryByte) {
  // All 256 byte values are tried, so a change to the separator set can't slip past through a byte
  // that no table case uses.
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    // Separators are tab, LF, CR and the ranges 0x20 to 0x2F, 0x3A to 0x40, 0x5B to 0x60 and 0x7B
    // to 0x7E. Those ranges hold space and ASCII punctuation, underscore included. Letters,
    // digits, NUL, DEL, other control bytes and every byte from 0x80 up are word bytes.
    const bool separator = value == '\t' || value == '\n' || value == '\r' || (value >= 0x20 && value <= 0x2F) ||
                           (value >= 0x3A && value <= 0x40) || (value >= 0x5B && value <= 0x60) ||
                           (value >= 0x7B && value <= 0x7E);
    EXPECT_EQ(IsWordSeparator(c), separator) << "byte " << value;
    // For c = '-', the text is x-cat-x. substr(2) gives cat-x for the begins form and substr(0, 5)
    // gives x-cat for the ends form, so each form sees c only on its inner side.
    std::string text = "x";
    text += c;
    text += "cat";
    text += c;
    text += "x";
    EXPECT_EQ(WildcardMatch("*{$w:cat}*", text), separator) << "byte " << value;
    EXPECT_EQ(WildcardMatch("{$w:cat}*", text.substr(2)), separator) << "byte " << value;
    EXPECT_EQ(WildcardMatch("*{$w:cat}", text.substr(0, 5)), separator) << "byte " << value;
  }
}

// Same as WildCase plus a mode kept as int, so that numbers outside the known modes can be passed.
struct ModeCase {
  const char* name;
  int mode;
  std::string_view pattern;
  std::string_view text;
  bool match_case;
  bool expected;
};

class MatchPatternTest : public testing::TestWithParam<ModeCase> {};

TEST_P(MatchPatternTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(MatchPattern(c.mode, c.pattern, c.text, c.match_case), c.expected)
      << "mode " << c.mode << " pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
  // The same case also goes through the MatchMode overload, so the int and enum entry points must
  // agree. Only 1 to 8 are cast, since the table treats other numbers as unknown modes.
  if (c.mode >= 1 && c.mode <= 8) {
    EXPECT_EQ(MatchPattern(static_cast<MatchMode>(c.mode), c.pattern, c.text, c.match_case), c.expected);
  }
}

// Modes by number: 1 exact, 2 contains, 3 not contains, 4 begins, 5 ends, 6 regex, 7 not regex, 8
// not exact. The wildcard modes keep the wildcard rules, so stars and ? already in the pattern
// still work and a {$w:} form keeps its word rule. The regex modes search anywhere in the text and
// ignore case unless asked. An invalid pattern gives false in both 6 and 7, so the negated mode
// never turns an error into a match. The regex a* matches xyz through zero a's.
INSTANTIATE_TEST_SUITE_P(
    Modes, MatchPatternTest,
    testing::Values(ModeCase{"ExactMatches", 1, "abc", "ABC", false, true},
                    ModeCase{"ExactWholeText", 1, "abc", "abcd", false, false},
                    ModeCase{"ExactWildcard", 1, "a*", "abc", false, true},
                    ModeCase{"ExactKeepsCase", 1, "abc", "ABC", true, false},
                    ModeCase{"ExactWholeWord", 1, "{$w:abc}", "abc", false, true},
                    ModeCase{"ContainsMiddle", 2, "bc", "abcd", false, true},
                    ModeCase{"ContainsWithOwnStars", 2, "*bc*", "abcd", false, true},
                    ModeCase{"ContainsOneOwnStar", 2, "*bc", "abcd", false, true},
                    ModeCase{"ContainsMissing", 2, "xy", "abcd", false, false},
                    ModeCase{"ContainsWholeText", 2, "abcd", "abcd", false, true},
                    ModeCase{"ContainsQuestion", 2, "b?d", "abcd", false, true},
                    ModeCase{"ContainsKeepsCase", 2, "BC", "abcd", true, false},
                    ModeCase{"ContainsWholeWord", 2, "{$w:cat}", "a cat b", false, true},
                    ModeCase{"ContainsWholeWordPartial", 2, "{$w:cat}", "concat", false, false},
                    ModeCase{"NotContainsAbsent", 3, "xy", "abcd", false, true},
                    ModeCase{"NotContainsPresent", 3, "bc", "abcd", false, false},
                    ModeCase{"NotContainsCaseOnRequest", 3, "BC", "abcd", true, true},
                    ModeCase{"BeginsYes", 4, "ab", "abcd", false, true},
                    ModeCase{"BeginsNo", 4, "cd", "abcd", false, false},
                    ModeCase{"BeginsWithOwnStar", 4, "ab*", "abcd", false, true},
                    ModeCase{"BeginsWholeWord", 4, "{$w:ab}", "ab cd", false, true},
                    ModeCase{"BeginsWholeWordPartial", 4, "{$w:ab}", "abc d", false, false},
                    ModeCase{"EndsYes", 5, "cd", "abcd", false, true},
                    ModeCase{"EndsNo", 5, "ab", "abcd", false, false},
                    ModeCase{"EndsWithOwnStar", 5, "*cd", "abcd", false, true},
                    ModeCase{"EndsWholeWord", 5, "{$w:cd}", "ab cd", false, true},
                    ModeCase{"RegexCaseless", 6, "^a.c$", "ABC", false, true},
                    ModeCase{"RegexKeepsCase", 6, "^a.c$", "ABC", true, false},
                    ModeCase{"RegexSearchesAnywhere", 6, "b+", "abbbc", false, true},
                    ModeCase{"RegexNoMatch", 6, "\\d{3}", "ab12", false, false},
                    ModeCase{"RegexInvalid", 6, "(", "(", false, false},
                    ModeCase{"RegexInvalidClass", 6, "[a-", "a", false, false},
                    ModeCase{"RegexInvalidUtf8Pattern", 6, "\xFF", "\xFF", false, false},
                    ModeCase{"RegexInvalidUtf8Text", 6, "b", "a\xFF" "b", false, true},
                    ModeCase{"RegexStarIsNotWildcard", 6, "a*", "xyz", false, true},
                    ModeCase{"NotRegexNoMatch", 7, "^x", "abc", false, true},
                    ModeCase{"NotRegexMatch", 7, "^a", "abc", false, false},
                    ModeCase{"NotRegexInvalidNeverMatches", 7, "(", "abc", false, false},
                    ModeCase{"NotRegexInvalidClassNeverMatches", 7, "[a-", "xyz", false, false},
                    ModeCase{"NotRegexCaseOnRequest", 7, "^A", "abc", true, true},
                    ModeCase{"NotExactSame", 8, "abc", "ABC", false, false},
                    ModeCase{"NotExactDifferent", 8, "abc", "abd", false, true},
                    ModeCase{"NotExactCaseOnRequest", 8, "ABC", "abc", true, true},
                    ModeCase{"NotExactWildcard", 8, "a*", "abc", false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every mode, the negated ones included, returns false for an empty pattern or one whose first
// byte is 0. A mode number outside 1 to 8 returns false too. A 0 later in the pattern is an
// ordinary byte.
INSTANTIATE_TEST_SUITE_P(
    SwitchedOff, MatchPatternTest,
    testing::Values(ModeCase{"ZeroExact", 1, "0", "0", false, false},
                    ModeCase{"ZeroContains", 2, "0abc", "0abc", false, false},
                    ModeCase{"ZeroNotContains", 3, "0", "x", false, false},
                    ModeCase{"ZeroBegins", 4, "0", "0", false, false},
                    ModeCase{"ZeroEnds", 5, "0", "0", false, false},
                    ModeCase{"ZeroRegex", 6, "0+", "000", false, false},
                    ModeCase{"ZeroNotRegex", 7, "0", "abc", false, false},
                    ModeCase{"ZeroNotExact", 8, "0x", "y", false, false},
                    ModeCase{"ZeroLaterIsOrdinary", 1, "a0", "A0", false, true},
                    ModeCase{"EmptyExact", 1, "", "", false, false},
                    ModeCase{"EmptyContains", 2, "", "abc", false, false},
                    ModeCase{"EmptyNotContains", 3, "", "abc", false, false},
                    ModeCase{"EmptyBegins", 4, "", "abc", false, false},
                    ModeCase{"EmptyEnds", 5, "", "abc", false, false},
                    ModeCase{"EmptyRegex", 6, "", "abc", false, false},
                    ModeCase{"EmptyNotRegex", 7, "", "abc", false, false},
                    ModeCase{"EmptyNotExact", 8, "", "abc", false, false},
                    ModeCase{"UnknownModeZero", 0, "a", "a", false, false},
                    ModeCase{"UnknownModeNine", 9, "a", "a", false, false},
                    ModeCase{"UnknownModeNegative", -1, "a", "b", false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The helpers take match_case as an optional third argument that defaults to caseless. They keep
// the same empty-pattern and leading-0 rules as MatchPattern.
TEST(NamedHelpers, AgreeWithModes) {
  EXPECT_TRUE(MatchExact("a?c", "abc"));
  EXPECT_FALSE(MatchExact("a?c", "abcd"));
  EXPECT_TRUE(MatchContains("bc", "abcd"));
  EXPECT_FALSE(MatchContains("bC", "abcd", true));
  EXPECT_TRUE(MatchBegins("AB", "abcd"));
  EXPECT_FALSE(MatchBegins("bc", "abcd"));
  EXPECT_TRUE(MatchEnds("CD", "abcd"));
  EXPECT_FALSE(MatchEnds("bc", "abcd"));
  EXPECT_FALSE(MatchContains("0", "0"));
  EXPECT_FALSE(MatchBegins("", "abc"));
  EXPECT_FALSE(MatchEnds("0cd", "0cd"));
  EXPECT_FALSE(MatchExact("", ""));
}

// A list in MatchAnyPattern's format against one text. There is no case flag, and the table shows
// that matching ignores case.
struct ListCase {
  const char* name;
  std::string_view list;
  std::string_view text;
  bool expected;
};

class MatchAnyPatternTest : public testing::TestWithParam<ListCase> {};

TEST_P(MatchAnyPatternTest, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(MatchAnyPattern(c.list, c.text), c.expected) << "list \"" << c.list << "\" text \"" << c.text << "\"";
}

// Entries are split on comma, semicolon, tab, CR and LF, and trimmed of spaces; a space inside an
// entry stays part of it. An entry whose first non-space bytes are // is skipped up to the next
// separator, so in // note, user@* the user@* entry still counts. Each entry must match the whole
// text, without case. A leading 0 is ordinary here, unlike in MatchPattern, and a bare * matches
// even empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchAnyPatternTest,
    testing::Values(ListCase{"DaemonSuffix", "*-daemon@*, daemon@*, postmaster@*", "mailer-daemon@example.com", true},
                    ListCase{"SecondEntry", "*-daemon@*, daemon@*, postmaster@*", "Daemon@example.com", true},
                    ListCase{"LastEntryIgnoresCase", "*-daemon@*, daemon@*, postmaster@*", "POSTMASTER@x.org", true},
                    ListCase{"NoEntry", "*-daemon@*, daemon@*, postmaster@*", "user@x.org", false},
                    ListCase{"WholeTextOnly", "user", "user@x.org", false},
                    ListCase{"EmptyList", "", "x", false},
                    ListCase{"OnlySeparators", ",;, ;\r\n\t", "x", false},
                    ListCase{"EmptyListEmptyText", "", "", false},
                    ListCase{"StarMatchesEmptyText", "*", "", true},
                    ListCase{"CommentSkipped", "// daemon@*\r\nuser@*", "daemon@x", false},
                    ListCase{"EntryAfterComment", "// daemon@*\r\nuser@*", "user@x", true},
                    ListCase{"IndentedComment", "   // user@*", "user@x", false},
                    ListCase{"CommentEndsAtSeparator", "// note, user@*", "user@x", true},
                    ListCase{"SingleSlashIsPattern", "/x", "/x", true},
                    ListCase{"Comma", "a@x,b@x", "b@x", true},
                    ListCase{"Semicolon", "a@x;b@x", "b@x", true},
                    ListCase{"Tab", "a@x\tb@x", "b@x", true},
                    ListCase{"Lf", "a@x\nb@x", "b@x", true},
                    ListCase{"Cr", "a@x\rb@x", "b@x", true},
                    ListCase{"MixedSeparators", "a@x ;\r\n\t , e@x", "e@x", true},
                    ListCase{"InnerSpaceKept", "a b", "a b", true},
                    ListCase{"InnerSpaceNotSplit", "a b", "b", false},
                    ListCase{"EntriesTrimmed", "   spaced@x   ", "spaced@x", true},
                    ListCase{"WholeWordEntry", "*{$w:spam}*", "buy SPAM now", true},
                    ListCase{"ZeroIsOrdinaryEntry", "0", "0", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Star patterns that make naive recursive matchers exponential must stay quick here.
TEST(Performance, BacktrackingStaysLinearish) {
  // The text has no b, so every pattern ending in b must fail. A matcher that tried each star at
  // every offset in turn would need work that grows with the text length raised to the number of
  // stars.
  const std::string text(200'000, 'a');
  std::string many_stars;
  // 41 stars in all: 40 copies of *a, then *b.
  for (int i = 0; i < 40; ++i) many_stars += "*a";
  many_stars += "*b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WildcardMatch("*a*a*a*a*a*b", text));
  EXPECT_FALSE(WildcardMatch(many_stars, text));
  // A long literal after a single star: at each of about 200,000 start offsets, a run of a's
  // matches before b fails.
  EXPECT_FALSE(WildcardMatch("*aaaaaaaaaaaaaaaaaaaab", text));
  // This pattern ends in a star and matches, so the time bound also covers a successful search.
  EXPECT_TRUE(WildcardMatch("*a*a*a*a*a*", text));
  // Contains mode must try the ? pattern at every offset of the text before it can report no
  // match.
  EXPECT_FALSE(MatchContains("a?a?a?a?b", text));
  // The text is one unbroken word of a's, so no candidate is ever bounded by separators on both
  // sides and every try fails the word test.
  EXPECT_FALSE(WildcardMatch("*{$w:aaaaaaaaaaaaaaaaaaaa}*", text));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One bound covers all six calls. It catches blow-ups, not small slowdowns.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Performance, HostileRegexGivesUp) {
  // 40 a's then !, so neither ^...$ pattern can match. The nested quantifiers let a backtracking
  // engine try an exponential number of ways to split the a's before failing.
  const std::string text = std::string(40, 'a') + "!";
  const auto start = std::chrono::steady_clock::now();
  // Only the false result and the time bound are checked, so finishing fast and giving up with no
  // match both pass.
  EXPECT_FALSE(MatchPattern(MatchMode::kRegex, "^(a+)+$", text));
  EXPECT_FALSE(MatchPattern(MatchMode::kRegex, "^(a|aa)+$", text));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace fm
