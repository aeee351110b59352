/*
 * Tests header lookup and editing on raw header text. GetHeader finds the nth field with a given
 * name and can return its byte span. RemoveHeader, RemoveHeaderIf and ReplaceHeader delete or
 * rewrite whole folded fields, AddHeader appends a field before the blank line, and GetParam reads
 * parameters from a structured value. The shared kHeader fixture puts a body after the blank line,
 * so each search must stop at the first empty line. Returned offsets let a caller resume from the
 * previous field's end.
 */
#include "mime/header_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text_util.h"

namespace fm {
namespace {

// Subject-Line and X-Sub test that names match whole and not by prefix. The three To variants
// differ in case and spacing around the colon, and the final To belongs to the body.
const std::string kHeader =
    "Received: from a\r\n\tby b; Mon, 7 Dec 2026\r\n"
    "Subject: Hello\r\n  world\r\n"
    "Subject-Line: x\r\n"
    "X-Sub: y\r\n"
    "To: one\r\n"
    "TO:two\r\n"
    "to : three \t\r\n"
    "\r\n"
    "To: body\r\n";

struct LookupCase {
  const char* label;
  std::string name;
  int occurrence;
  bool found;
  std::string value;
};

// value must stay "untouched" on a miss, so GetHeader writes it only on success. Surrounding
// blanks are trimmed, but line breaks inside a folded value are kept.
TEST(HeaderFieldsTest, LookupTable) {
  const std::vector<LookupCase> cases = {
      {"folded value keeps its line break", "Subject", 0, true, "Hello\r\n  world"},
      {"name in another case", "sUBJECT", 0, true, "Hello\r\n  world"},
      {"prefix of a longer name", "Subj", 0, false, ""},
      {"longer name", "subject-line", 0, true, "x"},
      {"first occurrence", "To", 0, true, "one"},
      {"second occurrence without a blank", "To", 1, true, "two"},
      {"third occurrence, blank before colon, trimmed", "To", 2, true, "three"},
      {"the body is not searched", "To", 3, false, ""},
      {"tab continuation", "Received", 0, true, "from a\r\n\tby b; Mon, 7 Dec 2026"},
      {"missing name", "Missing", 0, false, ""},
      {"empty name", "", 0, false, ""},
      {"negative occurrence", "To", -1, false, ""},
  };
  for (const LookupCase& row : cases) {
    std::string value = "untouched";
    // Both span pointers are null because no offsets are wanted here. The search starts at 0, and
    // occurrence counts matches from 0, so a negative occurrence finds nothing.
    bool found = GetHeader(kHeader, row.name, value, nullptr, nullptr, 0, row.occurrence);
    EXPECT_EQ(found, row.found) << row.label;
    EXPECT_EQ(value, row.found ? row.value : "untouched") << row.label;
  }
}

// The span runs from the first letter of the name to just past the last continuation line's break,
// so it can be cut out whole.
TEST(HeaderFieldsTest, OffsetsCoverTheWholeFoldedField) {
  std::string value;
  std::size_t start = 0, end = 0;
  ASSERT_TRUE(GetHeader(kHeader, "Subject", value, &start, &end));
  EXPECT_EQ(start, kHeader.find("Subject:"));
  EXPECT_EQ(end, kHeader.find("Subject-Line:"));
  EXPECT_EQ(kHeader.substr(start, end - start), "Subject: Hello\r\n  world\r\n");
}

// Passing the previous end as from resumes after that field with occurrence 0. Three To fields are
// found, and then the blank line ends the fourth search.
TEST(HeaderFieldsTest, SearchFromAnEarlierEnd) {
  std::string value;
  std::size_t start = 0, end = 0;
  std::vector<std::string> values;
  std::size_t from = 0;
  while (GetHeader(kHeader, "to", value, &start, &end, from)) {
    values.push_back(value);
    from = end;
  }
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two", "three"}));
  // A from beyond the text length finds nothing.
  EXPECT_FALSE(GetHeader(kHeader, "To", value, nullptr, nullptr, kHeader.size() + 1));
}

// Bare LF endings work like CR LF. "A: 1\n" is 5 bytes, so B starts at offset 5. end lands on the
// LF of the empty line, just past the field's own LF, and the value keeps its inner LF.
TEST(HeaderFieldsTest, BareLineFeeds) {
  const std::string text = "A: 1\nB: 2\n 3\n\nA: body\n";
  std::string value;
  std::size_t start = 0, end = 0;
  ASSERT_TRUE(GetHeader(text, "b", value, &start, &end));
  EXPECT_EQ(value, "2\n 3");
  EXPECT_EQ(start, 5u);
  EXPECT_EQ(end, text.find("\n\n") + 1);
  // The A after the blank line is body text, not a second occurrence.
  EXPECT_FALSE(GetHeader(text, "A", value, nullptr, nullptr, 0, 1));
}

// With no final break, the field runs to the end of the text, and the value is trimmed on both
// sides.
TEST(HeaderFieldsTest, LastLineWithoutBreak) {
  const std::string text = "A: 1\r\nB:  2 ";
  std::string value;
  std::size_t start = 0, end = 0;
  ASSERT_TRUE(GetHeader(text, "B", value, &start, &end));
  EXPECT_EQ(value, "2");
  EXPECT_EQ(end, text.size());
}

// An empty first line means an empty header, so nothing after it is searched.
TEST(HeaderFieldsTest, BlankLineAtTheStartEndsAtOnce) {
  std::string value;
  EXPECT_FALSE(GetHeader("\r\nA: 1\r\n", "A", value));
  EXPECT_FALSE(GetHeader("\nA: 1\n", "A", value));
}

struct RemoveCase {
  const char* label;
  std::string name;
  bool all;
  std::size_t removed;
  std::string result;
};

// RemoveHeader returns how many fields it removed and deletes each one with its continuation
// lines; all=false stops after the first match. Names compare case-insensitively and in full, and
// the body is never edited.
TEST(HeaderFieldsTest, RemoveHeaderTable) {
  const std::string text = "A: 1\r\nTo: x\r\n\ty\r\nB: 2\r\nto: z\r\n\r\nTo: body\r\n";
  const std::vector<RemoveCase> cases = {
      {"first only, with its continuation", "TO", false, 1, "A: 1\r\nB: 2\r\nto: z\r\n\r\nTo: body\r\n"},
      {"all, the body untouched", "To", true, 2, "A: 1\r\nB: 2\r\n\r\nTo: body\r\n"},
      {"first field", "a", true, 1, "To: x\r\n\ty\r\nB: 2\r\nto: z\r\n\r\nTo: body\r\n"},
      {"missing", "C", true, 0, text},
      {"prefix of a name", "T", true, 0, text},
      {"empty name", "", true, 0, text},
  };
  for (const RemoveCase& row : cases) {
    std::string edited = text;
    EXPECT_EQ(RemoveHeader(row.name, edited, row.all), row.removed) << row.label;
    EXPECT_EQ(edited, row.result) << row.label;
  }
}

// A folded last field with no trailing break is removed to the end of the text, leaving the
// previous field's CR LF in place.
TEST(HeaderFieldsTest, RemoveHeaderWithoutFinalBreak) {
  std::string text = "A: 1\r\nB: 2\r\n 3";
  EXPECT_EQ(RemoveHeader("B", text, true), 1u);
  EXPECT_EQ(text, "A: 1\r\n");
}

struct AddCase {
  const char* label;
  std::string text;
  std::string result;
};

// AddHeader inserts the field after the last header field and its continuation lines, which puts
// it before the blank line. A missing final break is added first. The new field ends in CR LF even
// in text that uses bare LF. With an empty header it goes at the very start.
TEST(HeaderFieldsTest, AddHeaderTable) {
  const std::vector<AddCase> cases = {
      {"before the body", "A: 1\r\n\r\nbody\r\n", "A: 1\r\nB: 2\r\n\r\nbody\r\n"},
      {"header only", "A: 1\r\n", "A: 1\r\nB: 2\r\n"},
      {"header without final break", "A: 1", "A: 1\r\nB: 2\r\n"},
      {"empty text", "", "B: 2\r\n"},
      {"bare line feeds", "A: 1\n\nbody\n", "A: 1\nB: 2\r\n\nbody\n"},
      {"empty header with a body", "\r\nbody", "B: 2\r\n\r\nbody"},
      {"folded last field", "A: 1\r\n 1b\r\n\r\nx", "A: 1\r\n 1b\r\nB: 2\r\n\r\nx"},
  };
  for (const AddCase& row : cases) {
    std::string edited = row.text;
    AddHeader("B", "2", edited);
    EXPECT_EQ(edited, row.result) << row.label;
  }
}

TEST(HeaderFieldsTest, HugeHeaderStaysLinear) {
  // 10 MB of fields; a quadratic walk would not finish within the test timeout.
  std::string text;
  // Each "X-Many: value\r\n" is 15 bytes, so 700000 fields make 10.5 MB. reserve allows one spare
  // byte per field plus room for the final lines.
  constexpr int kFields = 700'000;
  text.reserve(kFields * 16 + 64);
  for (int i = 0; i < kFields; ++i) text += "X-Many: value\r\n";
  text += "Target: found\r\n\r\nbody\r\n";
  ASSERT_GT(text.size(), 10'000'000u);

  auto started = std::chrono::steady_clock::now();
  std::string value;
  EXPECT_TRUE(GetHeader(text, "Target", value));
  EXPECT_EQ(value, "found");
  // Occurrence kFields - 1 is the last X-Many field and kFields is one past it, so both calls walk
  // the whole header.
  EXPECT_TRUE(GetHeader(text, "X-Many", value, nullptr, nullptr, 0, kFields - 1));
  EXPECT_FALSE(GetHeader(text, "X-Many", value, nullptr, nullptr, 0, kFields));
  // Removing all 700000 fields in one call falls under the same 10 second bound.
  EXPECT_EQ(RemoveHeader("x-many", text, true), static_cast<std::size_t>(kFields));
  EXPECT_EQ(text, "Target: found\r\n\r\nbody\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

struct ParamCase {
  const char* label;
  std::string value;
  std::string name;
  bool found;
  std::string out;
};

// Names match case-insensitively and whole. Quoting protects semicolons and equals signs and
// honours backslash escapes. An extended name* value is percent-decoded from its charset and wins
// over the plain form. Numbered parts are joined in number order, not text order. A broken escape
// or an unterminated quote keeps what was read instead of failing.
TEST(HeaderParamTest, GetParamTable) {
  const std::vector<ParamCase> cases = {
      {"quoted", "text/plain; charset=\"utf-8\"", "charset", true, "utf-8"},
      {"no blank after semicolon", "text/plain;charset=utf-8", "charset", true, "utf-8"},
      {"odd spacing and case", "text/plain ;  CHARSET = utf-8 ; format=flowed", "charset", true, "utf-8"},
      {"later parameter", "text/plain ;  CHARSET = utf-8 ; format=flowed", "Format", true, "flowed"},
      {"semicolon inside quotes", "attachment; filename=\"a;b.txt\"", "filename", true, "a;b.txt"},
      {"escaped quotes", "attachment; filename=\"say \\\"hi\\\".txt\"", "filename", true, "say \"hi\".txt"},
      {"equals sign inside quotes", "multipart/mixed; boundary=\"----=_Part_1\"", "boundary", true, "----=_Part_1"},
      {"folded value", "multipart/mixed;\r\n\tboundary=\"b1\"", "boundary", true, "b1"},
      {"extended value", "attachment; filename*=utf-8''%E2%82%AC%20rates.txt", "filename", true,
       "\xE2\x82\xAC rates.txt"},
      {"extended wins over plain", "attachment; filename=\"fallback.txt\"; filename*=UTF-8'en'real.txt",
       "filename", true, "real.txt"},
      {"continuations", "attachment; filename*1=\"name.txt\"; filename*0=\"long\"", "filename", true,
       "longname.txt"},
      {"encoded continuations", "attachment; filename*0*=utf-8''%41b; filename*1*=%43; filename*2=\"d.txt\"",
       "filename", true, "AbCd.txt"},
      {"broken percent escape kept", "a; n*=utf-8''100%", "n", true, "100%"},
      {"other name only", "text/plain; name=report.pdf", "filename", false, ""},
      {"longer name", "text/plain; names=x", "name", false, ""},
      {"no parameters", "text/plain", "charset", false, ""},
      {"first of two wins", "x; a=1; a=2", "a", true, "1"},
      {"empty value", "text/plain; charset=", "charset", true, ""},
      {"unterminated quote", "attachment; filename=\"abc", "filename", true, "abc"},
      {"empty name", "x; a=1", "", false, ""},
  };
  for (const ParamCase& row : cases) {
    // As with GetHeader, out is written only when the parameter is found.
    std::string out = "untouched";
    EXPECT_EQ(GetParam(row.value, row.name, out), row.found) << row.label;
    EXPECT_EQ(out, row.found ? row.out : "untouched") << row.label;
  }
}

TEST(HeaderFieldsTest, RemoveIfAndReplaceKeepTheRestInPlace) {
  std::string text = "A: 1\r\nX-One: a\r\n b\r\nno colon line\r\nx-two : c\r\nB: 2\r\n\r\nX-One: body\r\n";
  // RemoveHeaderIf gives each field name to the predicate, removes matches with their
  // continuations and returns the count. The line without a colon is left alone.
  EXPECT_EQ(RemoveHeaderIf(text, [](std::string_view name) { return StartsWithIgnoreCase(name, "x-"); }), 2u);
  EXPECT_EQ(text, "A: 1\r\nno colon line\r\nB: 2\r\n\r\nX-One: body\r\n");

  std::string folded = "To: a,\r\n\tb\r\nSubject: s\r\nTo: c\r\n\r\nTo: body\r\n";
  // Only the first match is replaced, its continuation goes with it, and the name is written as
  // the caller gave it.
  EXPECT_TRUE(ReplaceHeader(folded, "to", "d"));
  EXPECT_EQ(folded, "to: d\r\nSubject: s\r\nTo: c\r\n\r\nTo: body\r\n");
  // With no matching field, ReplaceHeader returns false and leaves the text as it was.
  EXPECT_FALSE(ReplaceHeader(folded, "Cc", "x"));
  EXPECT_EQ(folded, "to: d\r\nSubject: s\r\nTo: c\r\n\r\nTo: body\r\n");
}

}  // namespace
}  // namespace fm
