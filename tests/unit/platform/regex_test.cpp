/*
 * Tests the Regex wrapper. A table checks Search on anchors, caseless matching, subjects that are
 * not valid UTF-8, and NUL bytes. A seeded random test checks that the MayMatchIn byte pre-filter
 * accepts every subject Search matches. Further tests cover patterns Compile must reject in both
 * case modes, move construction and assignment, backtracking-heavy patterns, a large subject, and
 * one compiled Regex searched from several threads.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fm::platform {
namespace {

using namespace std::literals;

// One table row. `name` becomes the gtest instance name, so it must be unique and a valid
// test-name identifier.
struct SearchCase {
  const char* name;
  std::string_view pattern;
  bool caseless;
  std::string_view subject;
  bool expected;
};

class RegexSearchTest : public testing::TestWithParam<SearchCase> {};

TEST_P(RegexSearchTest, Searches) {
  const auto& c = GetParam();
  // Compile returns an empty optional for a bad pattern, so every row's pattern must compile for
  // the row to test anything.
  auto regex = Regex::Compile(c.pattern, c.caseless);
  ASSERT_TRUE(regex.has_value()) << c.pattern;
  EXPECT_EQ(regex->Search(c.subject), c.expected) << "pattern \"" << c.pattern << "\" subject \"" << c.subject << "\"";
  // The quick refusal by the subject's bytes never refuses a match.
  EXPECT_EQ(regex->MayMatchIn(BytesOf(c.subject)) && regex->Search(c.subject), c.expected) << c.pattern;
}

// Rows using the sv suffix keep their embedded NULs, where a view built from a plain char pointer
// would end at the first NUL. The final lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, RegexSearchTest,
    testing::Values(SearchCase{"Literal", "abc", false, "xxabcxx", true},
                    SearchCase{"LiteralMissing", "abc", false, "xxabxcx", false},
                    SearchCase{"Anchored", "^abc$", false, "abc", true},
                    SearchCase{"AnchoredLonger", "^abc$", false, "abcd", false},
                    SearchCase{"CaseKept", "abc", false, "ABC", false},
                    SearchCase{"Caseless", "abc", true, "ABC", true},
                    SearchCase{"CaselessUnicode", "\xC3\xA4", true, "\xC3\x84", true},
                    SearchCase{"CaseKeptUnicode", "\xC3\xA4", false, "\xC3\x84", false},
                    SearchCase{"DotIsOneCharacter", "^.$", false, "\xC3\xA4", true},
                    SearchCase{"EmptyPatternMatchesEmpty", "", false, "", true},
                    SearchCase{"EmptyPatternMatchesAnything", "", false, "abc", true},
                    SearchCase{"EmptySubject", "a", false, "", false},
                    SearchCase{"InvalidUtf8Subject", "abc", false, "\xFF\xFE" "abc", true},
                    SearchCase{"InvalidUtf8SubjectNoMatch", "abd", false, "\xFF\xFE" "abc", false},
                    SearchCase{"TruncatedUtf8Subject", "x$", false, "\xC3x", true},
                    SearchCase{"DotSkipsInvalidBytes", "^.$", false, "\xFF", false},
                    SearchCase{"NulInSubject", "b", false, "a\0b"sv, true},
                    SearchCase{"NulInPattern", "a\0b"sv, false, "a\0b"sv, true},
                    SearchCase{"ManyGroups", "(a)(b)(c)(d)(e)", false, "abcde", true},
                    SearchCase{"Alternation", "cat|dog", true, "HOT DOG", true},
                    SearchCase{"DigitClass", "\\d{3}-\\d{4}", false, "call 555-1234", true},
                    SearchCase{"WordBoundary", "\\bcat\\b", false, "concat", false},
                    SearchCase{"Lookahead", "foo(?=bar)", false, "foobar", true},
                    SearchCase{"LookbehindFirst", "(?<=a)b|c", false, "ab", true},
                    SearchCase{"ClassFirstMissing", "[xy]z|qz", true, "zzzz", false},
                    SearchCase{"ClassFirstOtherCase", "c[a@]s|fr", true, "CAS", true},
                    SearchCase{"CaselessKelvinSign", "[kq]x", true, "\xE2\x84\xAAx", true},
                    SearchCase{"CaselessLongS", "(s|t)x", true, "\xC5\xBFx", true},
                    SearchCase{"OptionalStart", "a?b|c", false, "b", true},
                    SearchCase{"MultilineStart", "(?m)^b|x", false, "a\nb", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Expressions searched in random texts: the quick refusal by bytes agrees with a search.
TEST(Regex, RefusalByBytesAgreesWithSearch) {
  // Several of these match the empty string somewhere ("$|q" and "\\z|[ab]" match every subject,
  // "(?<=a)" matches any subject holding an a). So the pre-filter must accept subjects that lack
  // most of the pattern's literals.
  const std::string_view patterns[] = {"c[a@]s[i1]no\\b|fr[e3]{2}\\s+gift", "[0-9]+x", "\\bab|ba\\b", "(?i)[^a]b",
                                       "(a|b)*c", "[\\x{e4}o]b", "\\s[ab]", "(?=b)\\w", "\\Rb|a$",
                                       "(?<=a)", "(?<=a)b?", "$|q", "\\z|[ab]", "a\\Kb|c"};
  // The fixed seed draws the same subjects on every run, so a failure reproduces.
  std::minstd_rand random(11);
  // alphabet.size() counts bytes, so each drawn position is a single byte, including bytes above
  // 0x7F.
  const std::string_view alphabet = "abcABC01 \n@\xC3\xA4\xFF";
  for (std::string_view pattern : patterns) {
    for (const bool caseless : {false, true}) {
      auto regex = Regex::Compile(pattern, caseless);
      ASSERT_TRUE(regex.has_value()) << pattern;
      for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 7, so the empty subject is drawn too.
        std::string subject(random() % 8, ' ');
        for (char& c : subject) c = alphabet[random() % alphabet.size()];
        // Only matches are checked: MayMatchIn may accept a subject that Search then rejects, but
        // never the reverse.
        if (regex->Search(subject)) {
          EXPECT_TRUE(regex->MayMatchIn(BytesOf(subject))) << pattern << " in " << subject;
        }
      }
    }
  }
}

struct BadCase {
  const char* name;
  std::string_view pattern;
};

class RegexCompileFailTest : public testing::TestWithParam<BadCase> {};

// Each bad pattern must fail with caseless matching both off and on.
TEST_P(RegexCompileFailTest, GivesNullopt) {
  EXPECT_FALSE(Regex::Compile(GetParam().pattern, false).has_value());
  EXPECT_FALSE(Regex::Compile(GetParam().pattern, true).has_value());
}

// InvalidUtf8 and TruncatedUtf8 show that Compile rejects bytes in a pattern that the table shows
// Search tolerating in a subject. BadBackReference names group 2 when only one group exists.
INSTANTIATE_TEST_SUITE_P(Table, RegexCompileFailTest,
                         testing::Values(BadCase{"OpenGroup", "("}, BadCase{"CloseGroup", ")"},
                                         BadCase{"OpenClass", "[a-"}, BadCase{"NothingToRepeat", "*a"},
                                         BadCase{"BadRange", "[z-a]"}, BadCase{"BadEscape", "\\"},
                                         BadCase{"InvalidUtf8", "\xFF"}, BadCase{"TruncatedUtf8", "a\xC3"},
                                         BadCase{"BadBackReference", "(a)\\2"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Regex, MovesOwnership) {
  auto compiled = Regex::Compile("b+", false);
  ASSERT_TRUE(compiled.has_value());
  Regex moved(std::move(*compiled));
  EXPECT_TRUE(moved.Search("abbc"));
  EXPECT_FALSE(compiled->Search("abbc"));  // a moved-from Regex matches nothing

  auto other = Regex::Compile("x", false);
  ASSERT_TRUE(other.has_value());
  *other = std::move(moved);
  EXPECT_TRUE(other->Search("abbc"));
  // The assignment replaced the target's own pattern "x", so it no longer matches.
  EXPECT_FALSE(other->Search("x"));
  EXPECT_FALSE(moved.Search("abbc"));
}

// Both patterns backtrack exponentially on a run of a's that cannot reach $. The test demands that
// Search still report no match and that both searches finish within five seconds.
TEST(Regex, HostilePatternGivesUpQuickly) {
  auto regex = Regex::Compile("^(a|aa)+$", false);
  ASSERT_TRUE(regex.has_value());
  auto nested = Regex::Compile("^(a+)+$", false);
  ASSERT_TRUE(nested.has_value());
  // Sixty a's followed by '!', so the end anchor never matches and a backtracking matcher tries
  // every split of the a's.
  const std::string subject = std::string(60, 'a') + "!";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(regex->Search(subject));
  EXPECT_FALSE(nested->Search(subject));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A million bytes with no match, then the same subject with the needle appended in upper case,
// which the caseless search must find at the very end.
TEST(Regex, LargeSubject) {
  auto regex = Regex::Compile("needle", true);
  ASSERT_TRUE(regex.has_value());
  std::string subject(1'000'000, 'x');
  EXPECT_FALSE(regex->Search(subject));
  subject += "NEEDLE";
  EXPECT_TRUE(regex->Search(subject));
}

// Four threads each run 2000 matching and 2000 non-matching searches on the same Regex. Wrong
// results are counted atomically, so Search must give correct answers when called concurrently on
// one object.
TEST(Regex, SharedAcrossThreads) {
  auto regex = Regex::Compile("^[a-z]+@example\\.com$", true);
  ASSERT_TRUE(regex.has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference, which holds only because every thread is joined before
    // `regex` and `wrong` leave scope.
    threads.emplace_back([&regex, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        if (!regex->Search("User@Example.com")) ++wrong;
        if (regex->Search("user@example.org")) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace fm::platform
