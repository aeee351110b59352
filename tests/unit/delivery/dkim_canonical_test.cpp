/*
 * Checks DKIM canonicalization. DkimBodyCanonicalizer accepts a body in any number of Add pieces
 * and hands canonical bytes to its callback; Finish must follow to end the output.
 * CanonicalHeaderField rewrites one field, and SelectSignedHeaders picks the fields to sign and
 * builds their hash input.
 */
#include "delivery/dkim_canonical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace fm {
namespace {

// The canonical body of `body` fed in pieces of `piece` bytes (0: all at once).
std::string CanonicalBody(std::string_view body, DkimCanon canon, std::size_t piece = 0) {
  std::string out;
  DkimBodyCanonicalizer canonical(canon, [&out](std::string_view bytes) { out += bytes; });
  // For an empty body no Add is made at all, only Finish.
  if (piece == 0) piece = std::max<std::size_t>(body.size(), 1);
  for (std::size_t at = 0; at < body.size(); at += piece) canonical.Add(body.substr(at, piece));
  canonical.Finish();
  return out;
}

TEST(DkimCanonicalTest, BodiesInEitherFormWhateverTheBlocks) {
  struct Case {
    std::string_view body;
    std::string_view simple;
    std::string_view relaxed;
  };
  // Simple ends an empty body with one CRLF while relaxed leaves it empty. Both drop trailing
  // empty lines; relaxed also drops trailing blanks and folds blank runs into one space.
  const Case cases[] = {
      {"", "\r\n", ""},
      {"\r\n", "\r\n", ""},
      {"\r\n\r\n\r\n", "\r\n", ""},
      {"\r\n\r\n  \t\r\n", "\r\n\r\n  \t\r\n", ""},
      {"abc", "abc\r\n", "abc\r\n"},
      {"abc\r\n\r\n\r\n", "abc\r\n", "abc\r\n"},
      {"a\r\n\r\nb", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
      // The example of RFC 6376, 3.4.5.
      {" C \r\nD \t E\r\n\r\n\r\n", " C \r\nD \t E\r\n", " C\r\nD E\r\n"},
      {"a \t\r\n \r\n", "a \t\r\n \r\n", "a\r\n"},
      {"x  \t y\t", "x  \t y\t\r\n", "x y\r\n"},
      // Bare LF line ends are sent as CR LF.
      {"a\nb\n\n\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"a \nb\r\n \n", "a \r\nb\r\n \r\n", "a\r\nb\r\n"},
      // A CR on its own is text, except at the very end where the transmitter ends it.
      {"a\rb\r\n", "a\rb\r\n", "a\rb\r\n"},
      {"a \r b\r\n", "a \r b\r\n", "a \r b\r\n"},
      {"a\r\r\n", "a\r\r\n", "a\r\r\n"},
      {"a\r", "a\r\n", "a\r\n"},
      {"a\r\r", "a\r\r\n", "a\r\r\n"},
      // Stored bodies are never dot-stuffed: dots stay as they are.
      {".\r\n..x\r\n.", ".\r\n..x\r\n.\r\n", ".\r\n..x\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    // Pieces of one to three bytes split CR LF pairs and blank runs across Add calls, which must
    // not change the output.
    for (const std::size_t piece : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "body \"" << c.body << "\" in pieces of " << piece);
      EXPECT_EQ(CanonicalBody(c.body, DkimCanon::kSimple, piece), c.simple);
      EXPECT_EQ(CanonicalBody(c.body, DkimCanon::kRelaxed, piece), c.relaxed);
    }
  }
}

TEST(DkimCanonicalTest, ManyEmptyLinesBeforeTextLeaveInBoundedPieces) {
  // The body is a million bare LFs before one character.
  const std::string body = std::string(1000000, '\n') + "x";
  std::size_t total = 0;
  std::size_t largest = 0;
  DkimBodyCanonicalizer canonical(DkimCanon::kRelaxed, [&](std::string_view piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
  });
  canonical.Add(body);
  canonical.Finish();
  // Each LF becomes CR LF for 2,000,000 bytes, and "x" with its closing CRLF adds 3.
  EXPECT_EQ(total, 2000000u + 3u);
  // The held-back empty lines must come out in pieces no longer than 65536 bytes plus one CR LF.
  EXPECT_LE(largest, 65536u + 2u);
}

TEST(DkimCanonicalTest, HeaderFields) {
  struct Case {
    std::string_view field;
    std::string_view relaxed;
  };
  // Relaxed lower-cases the name, drops blanks around the first colon only, unfolds, collapses
  // blank runs, trims the end and adds a missing CRLF. Simple returns the field unchanged.
  const Case cases[] = {
      {"A: X\r\n", "a:X\r\n"},
      {"B : Y\t\r\n\tZ  \r\n", "b:Y Z\r\n"},
      {"Subject:  Hello   World \r\n", "subject:Hello World\r\n"},
      {"SUBJECT:a:b : c\r\n", "subject:a:b : c\r\n"},
      {"To: a,\r\n\tb,\r\n  c\r\n", "to:a, b, c\r\n"},
      {"X-Empty:\r\n", "x-empty:\r\n"},
      {"X-Blank: \t \r\n", "x-blank:\r\n"},
      {"DKIM-Signature: v=1; b=", "dkim-signature:v=1; b=\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalHeaderField(c.field, DkimCanon::kRelaxed), c.relaxed) << c.field;
    EXPECT_EQ(CanonicalHeaderField(c.field, DkimCanon::kSimple), c.field);
  }
}

// Only From, To and Subject are picked from this header; Received and X-Mailer are not.
TEST(DkimCanonicalTest, RepeatedFieldsHashFromTheBottomUp) {
  const std::string header =
      "Received: from somewhere\r\n"
      "From: Anna <anna@example.com>\r\n"
      "To: one@example.org\r\n"
      "X-Mailer: test\r\n"
      "subject: Hi\r\n"
      "TO: two@example.org\r\n"
      "\r\n";
  const DkimSignedHeaders relaxed = SelectSignedHeaders(header, DkimCanon::kRelaxed);
  // Names hold one entry per occurrence, and a repeated name takes its fields from the bottom
  // upward, so "TO: two" is hashed before "To: one".
  EXPECT_EQ(relaxed.names, (std::vector<std::string>{"from", "to", "subject", "to"}));
  EXPECT_EQ(relaxed.hash_input,
            "from:Anna <anna@example.com>\r\n"
            "to:two@example.org\r\n"
            "subject:Hi\r\n"
            "to:one@example.org\r\n");
  const DkimSignedHeaders simple = SelectSignedHeaders(header, DkimCanon::kSimple);
  EXPECT_EQ(simple.names, relaxed.names);
  EXPECT_EQ(simple.hash_input,
            "From: Anna <anna@example.com>\r\n"
            "TO: two@example.org\r\n"
            "subject: Hi\r\n"
            "To: one@example.org\r\n");
}

TEST(DkimCanonicalTest, HeaderWithBareLineFeedsAndNothingToSign) {
  // Bare LF ends become CR LF in the hash input. The first empty line ends the header, so the
  // "To:" after it is not picked.
  const DkimSignedHeaders simple =
      SelectSignedHeaders("Date: today\nSubject: a\n\tb\nX: y\n\nTo: in the body\n", DkimCanon::kSimple);
  EXPECT_EQ(simple.names, (std::vector<std::string>{"date", "subject"}));
  EXPECT_EQ(simple.hash_input, "Date: today\r\nSubject: a\r\n\tb\r\n");

  // A header with no signable field gives no names and an empty hash input.
  const DkimSignedHeaders none = SelectSignedHeaders("X-Only: this\r\n\r\n", DkimCanon::kRelaxed);
  EXPECT_TRUE(none.names.empty());
  EXPECT_EQ(none.hash_input, "");
}

}  // namespace
}  // namespace fm
