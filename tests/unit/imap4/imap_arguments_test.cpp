/*
 * Table tests for the IMAP argument helpers. SplitImapArguments cuts a command line into raw
 * arguments, keeping quoted strings, parenthesized lists and bracketed sections whole. ImapUnquote
 * removes one level of quoting. LiteralAnnouncement reads a {n} or {n+} at the very end of a line.
 * SplitImapList opens a single list into its items. Each row pairs an input with the exact
 * expected result, and a failure prints the row's label or input.
 */
#include "imap4/imap_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

using Arguments = std::vector<std::string>;

// Each argument is expected back as raw text, with its quotes, brackets and escapes kept.
// SplitImapList's table reuses this row type.
struct SplitCase {
  const char* label;
  std::string text;
  Arguments arguments;
};

TEST(SplitImapArgumentsTest, Table) {
  const std::vector<SplitCase> cases = {
      {"atoms", "a1 LOGIN user secret", {"a1", "LOGIN", "user", "secret"}},
      {"blanks and tabs, any number", " \ta  \t b\t", {"a", "b"}},
      {"nothing", "", {}},
      {"only blanks", "  \t ", {}},
      {"quoted string with a blank", "LOGIN \"my user\" x", {"LOGIN", "\"my user\"", "x"}},
      {"escaped quote", R"("a\"b" c)", {R"("a\"b")", "c"}},
      {"escaped backslash before the closing quote", R"("a\\" b)", {R"("a\\")", "b"}},
      {"parentheses inside quotes do not count", R"x("(" x ")")x", {R"x("(")x", "x", R"x(")")x"}},
      {"nested list", R"(FETCH 1 (FLAGS (\Seen)) x)", {"FETCH", "1", R"((FLAGS (\Seen)))", "x"}},
      {"section with a list", "BODY[HEADER.FIELDS (FROM TO)] y", {"BODY[HEADER.FIELDS (FROM TO)]", "y"}},
      {"section and partial", "BODY.PEEK[HEADER]<0.100> z", {"BODY.PEEK[HEADER]<0.100>", "z"}},
      {"quoted string inside a list", R"((a "b ) c") d)", {R"((a "b ) c"))", "d"}},
      {"literal announcement", "a APPEND x {5}", {"a", "APPEND", "x", "{5}"}},
      {"quote in the middle of an atom", "x\"a b\"y z", {"x\"a b\"y", "z"}},
      {"unclosed quote runs to the end", "a \"b c", {"a", "\"b c"}},
      {"unclosed list runs to the end", "a (b (c) d", {"a", "(b (c) d"}},
      {"backslash at the very end of a quote", "a \"b\\", {"a", "\"b\\"}},
      {"stray closer is an ordinary character", "a) b] c", {"a)", "b]", "c"}},
      {"a closer of another kind does not close", "[a) b] c", {"[a) b]", "c"}},
  };
  for (const SplitCase& row : cases) EXPECT_EQ(SplitImapArguments(row.text), row.arguments) << row.label;
}

TEST(SplitImapArgumentsTest, HostileInputIsBounded) {
  std::string many;
  for (int k = 0; k < 10000; ++k) many += "x ";
  // Without an explicit limit the split stops at 1000 arguments, so 10000 "x " pairs give exactly
  // 1000. A limit of 3 or 0 caps the result the same way.
  EXPECT_EQ(SplitImapArguments(many).size(), 1000u);
  EXPECT_EQ(SplitImapArguments(many, 3), (Arguments{"x", "x", "x"}));
  EXPECT_TRUE(SplitImapArguments(many, 0).empty());

  // Deep nesting and long escape chains must stay linear and keep every byte.
  for (const std::string& text :
       {std::string(1000000, '('), std::string(1000000, '['), "\"" + std::string(999999, '\\'),
        std::string(500000, '(') + std::string(500000, ')')}) {
    // Every one of these inputs is a single unbroken token, so it must come back as one argument
    // holding every byte. Openers with no closer run to the end of the text, as an unclosed list
    // or quote does.
    const Arguments arguments = SplitImapArguments(text);
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(arguments[0].size(), text.size());
  }
}

// Only text that starts with a quote and ends with an unescaped quote is unquoted, and each
// backslash then keeps the character after it. A lone quote, an escaped final quote, a bare inner
// quote, an atom or a literal announcement is returned unchanged.
TEST(ImapUnquoteTest, Table) {
  const struct {
    std::string argument;
    std::string plain;
  } cases[] = {
      {R"("my user")", "my user"},
      {R"("a\"b")", "a\"b"},
      {R"("a\\b")", "a\\b"},
      {R"("\x")", "x"},
      {R"("")", ""},
      {"atom", "atom"},
      {R"(\Seen)", R"(\Seen)"},
      {"\"", "\""},
      {R"("unclosed)", R"("unclosed)"},
      {R"("escaped close\")", R"("escaped close\")"},
      {R"("a"b")", R"("a"b")"},
      {"{5}", "{5}"},
  };
  for (const auto& row : cases) EXPECT_EQ(ImapUnquote(row.argument), row.plain) << row.argument;
}

// The braces must close the line, with nothing after them. Text after the closing brace, a blank
// or sign inside, an empty count or a doubled plus gives no size. A count above UINT64_MAX gives
// nullopt instead of wrapping.
TEST(LiteralAnnouncementTest, Table) {
  const struct {
    const char* line;
    std::optional<std::uint64_t> size;
    bool non_synchronizing;
  } cases[] = {
      {"a1 LOGIN {5}", 5, false},
      {"a1 APPEND INBOX {310+}", 310, true},
      {"{0}", 0, false},
      {"a {18446744073709551615}", UINT64_MAX, false},
      {"a {18446744073709551616}", std::nullopt, false},
      {"a {99999999999999999999999}", std::nullopt, false},
      {"a {}", std::nullopt, false},
      {"a {+}", std::nullopt, false},
      {"a {5++}", std::nullopt, false},
      {"a {+5}", std::nullopt, false},
      {"a {-1}", std::nullopt, false},
      {"a { 5}", std::nullopt, false},
      {"a {5x}", std::nullopt, false},
      {"a {5} ", std::nullopt, false},
      {"a {5}x", std::nullopt, false},
      {"a 5}", std::nullopt, false},
      {"}", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& row : cases) {
    // The flag starts as the opposite of the expected value, so the check below proves the call
    // writes it in every row. That includes failing rows, where it must end false.
    bool non_synchronizing = !row.non_synchronizing;
    EXPECT_EQ(LiteralAnnouncement(row.line, &non_synchronizing), row.size) << row.line;
    EXPECT_EQ(non_synchronizing, row.non_synchronizing) << row.line;
    // Calling without the flag pointer must give the same size.
    EXPECT_EQ(LiteralAnnouncement(row.line), row.size) << row.line;
  }
}

// The outer parentheses are optional and a missing closer is tolerated. The text is opened only
// when it is one list spanning the whole input, so "(a) (b)" and "(a)b" are split as ordinary
// arguments. A lone "(" gives no items.
TEST(SplitImapListTest, Table) {
  const std::vector<SplitCase> cases = {
      {"flags", R"((\Seen \Flagged))", {R"(\Seen)", R"(\Flagged)"}},
      {"status items", "(UIDNEXT MESSAGES)", {"UIDNEXT", "MESSAGES"}},
      {"empty list", "()", {}},
      {"blanks around", "  ( a )  ", {"a"}},
      {"nested list stays one item", "(a (b c) \"d e\")", {"a", "(b c)", "\"d e\""}},
      {"without parentheses", R"(\Seen \Draft)", {R"(\Seen)", R"(\Draft)"}},
      {"unclosed list", "(a b", {"a", "b"}},
      {"two lists are not one", "(a) (b)", {"(a)", "(b)"}},
      {"a list followed by more", "(a)b", {"(a)b"}},
      {"closing parenthesis inside quotes", "(\"a)\")", {"\"a)\""}},
      {"lone parenthesis", "(", {}},
  };
  for (const SplitCase& row : cases) EXPECT_EQ(SplitImapList(row.text), row.arguments) << row.label;
}

}  // namespace
}  // namespace fm
