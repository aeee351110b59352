/*
 * Checks PartFields, which trims a stored header block to the fields that a whole message or a
 * body part keeps, and KeepsEveryField, which tells by name whether every occurrence of a field is
 * kept. The shared kHeader mixes folded lines, repeated names, a spaced colon and a line with no
 * colon. The tests pin down that continuation lines travel with their field and that a kept block
 * ends in an empty line. A third test cross-checks the trimmed block with GetHeader, so field
 * lookups cannot tell it from the whole header.
 */
#include "mime/part_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/header_fields.h"

namespace fm {
namespace {

// Two Received lines let the message case show that only the first survives, and the folded
// DKIM-Signature and To lines show that continuation lines are dropped or kept together with their
// field.
const std::string kHeader =
    "X-Mime-Parser: 0:100 ;alternative=\"0\";flags=\"00000\";\r\n"
    "Received: from a by b; Mon, 7 Dec 2026 10:00:00 +0000\r\n"
    "Received: from c by a; Mon, 7 Dec 2026 09:59:00 +0000\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tb=abcdef\r\n"
    "From: Ann <ann@example.com>\r\n"
    "To: bob@example.com,\r\n carl@example.com\r\n"
    "To: second@example.com\r\n"
    "subject : Hello\r\n"
    "Content-Type: text/plain;\r\n charset=utf-8\r\n"
    "no colon here\r\n"
    "\r\n";

TEST(PartFieldsTest, AMessageKeepsWhatClientsListItBy) {
  EXPECT_EQ(PartFields(kHeader, PartKind::kMessage),
            "Received: from a by b; Mon, 7 Dec 2026 10:00:00 +0000\r\n"
            "From: Ann <ann@example.com>\r\n"
            "To: bob@example.com,\r\n carl@example.com\r\n"
            "To: second@example.com\r\n"
            "subject : Hello\r\n"
            "Content-Type: text/plain;\r\n charset=utf-8\r\n"
            "no colon here\r\n"
            "\r\n");
}

TEST(PartFieldsTest, APartKeepsItsContentFieldsOnly) {
  // For a part, only the Content-Type field with its continuation and the colonless line remain,
  // still closed by the empty line.
  EXPECT_EQ(PartFields(kHeader, PartKind::kPart),
            "Content-Type: text/plain;\r\n charset=utf-8\r\nno colon here\r\n\r\n");
}

// The kept block answers every kept field as the whole header does.
TEST(PartFieldsTest, FieldQueriesGiveTheSameAnswers) {
  const std::string kept = PartFields(kHeader, PartKind::kMessage);
  for (const char* name : {"From", "to", "Subject", "Content-Type", "Received", "Date", "Cc"}) {
    SCOPED_TRACE(name);
    std::string whole_value, kept_value;
    EXPECT_EQ(GetHeader(kHeader, name, whole_value), GetHeader(kept, name, kept_value));
    EXPECT_EQ(whole_value, kept_value);
    std::string second_whole, second_kept;
    // The second occurrence of Received is not compared, since only its first copy is kept and
    // index 1 would differ between the two blocks.
    if (std::string_view(name) != "Received") {
      EXPECT_EQ(GetHeader(kHeader, name, second_whole, nullptr, nullptr, 0, 1),
                GetHeader(kept, name, second_kept, nullptr, nullptr, 0, 1));
      EXPECT_EQ(second_whole, second_kept);
    }
  }
}

TEST(PartFieldsTest, AHeaderWithoutItsEmptyLineStillEndsInOne) {
  const struct {
    const char* header;
    const char* kept;
  } cases[] = {
      {"", "\r\n"},
      {"Subject: x", "Subject: x\r\n\r\n"},
      {"Subject: x\n", "Subject: x\n\r\n"},
      {"Subject: x\n\n", "Subject: x\n\n"},
      {"X-Other: 1\r\n\r\n", "\r\n"},
  };
  // An empty line is added only when one is missing. "Subject: x\n\n" already ends in one and
  // comes back unchanged, while a header whose only field is dropped shrinks to a lone CR LF.
  for (const auto& c : cases) EXPECT_EQ(PartFields(c.header, PartKind::kMessage), c.kept) << c.header;
}

TEST(PartFieldsTest, KeptNamesIgnoreCase) {
  EXPECT_TRUE(KeepsEveryField("MESSAGE-ID", PartKind::kMessage));
  EXPECT_TRUE(KeepsEveryField("content-type", PartKind::kPart));
  EXPECT_FALSE(KeepsEveryField("Subject", PartKind::kPart));
  EXPECT_FALSE(KeepsEveryField("Received", PartKind::kMessage)) << "only its first occurrence is kept";
  EXPECT_FALSE(KeepsEveryField("References", PartKind::kMessage));
}

}  // namespace
}  // namespace fm
