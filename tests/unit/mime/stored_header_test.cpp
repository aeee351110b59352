/*
 * Checks HeaderBlockSize, which measures a header up to and including its blank line, and
 * EditHeaderForStore, which rewrites an inbound header in place before it is stored, steered by a
 * StoreEdits value. Each table case edits its own copy of a header and reads one field back
 * through Field, so a removed field shows as "<absent>". The cases cover which envelope and
 * tracing fields are dropped, when an approval status keeps them, how spam marking changes
 * Subject, and when a Date is added.
 */
#include "mime/stored_header.h"

#include <gtest/gtest.h>

#include <string>

#include "mime/header_fields.h"

namespace fm {
namespace {

// A missing field maps to a marker that none of the expected values equals, so an absent field and
// an empty value compare differently.
std::string Field(const std::string& header, const char* name) {
  std::string value;
  return GetHeader(header, name, value) ? value : "<absent>";
}

TEST(StoredHeaderTest, HeaderBlockEnds) {
  // 8 is "A: 1\r\n" (6 bytes) plus the closing CR LF (2); with bare LFs it is 5 plus 1, giving 6.
  EXPECT_EQ(HeaderBlockSize("A: 1\r\n\r\nbody"), 8u);
  EXPECT_EQ(HeaderBlockSize("A: 1\n\nbody"), 6u);
  EXPECT_EQ(HeaderBlockSize("A: 1\r\nno end"), 12u) << "all of it";
}

TEST(StoredHeaderTest, EditsForStoring) {
  const std::string inbound =
      "Received: from x; Mon, 7 Dec 2026 01:37:22 +0000\r\nFrom: a@example.com\r\nTo: b@example.com\r\n"
      "Bcc: secret@example.com\r\nX-FMS-ENVID: 1\r\nX-FMS-NOTIFY: never\r\nX-ORCPT: rfc822;b@example.com\r\n"
      "X-Sender: a@example.com\r\nX-Rcpt-To: b@example.com\r\nX-FMS-Auth-User: ann; extra\r\n"
      "X-Originating-To: c@example.com\r\n";
  // In these cases an X-Approve-Status of u or U keeps the approval and auth fields, while A lets
  // them go. X-Sender and X-Rcpt-To are dropped only when a From or a To is present.
  struct Case {
    const char* what;
    std::string header;
    StoreEdits edits;
    const char* field;
    const char* expected;
  } cases[] = {
      {"bcc goes", inbound, {}, "Bcc", "<absent>"},
      {"envelope fields go", inbound, {}, "X-FMS-NOTIFY", "<absent>"},
      {"X-Sender goes with a From", inbound, {}, "X-Sender", "<absent>"},
      {"X-Rcpt-To goes with a To", inbound, {}, "X-Rcpt-To", "<absent>"},
      {"X-Sender stays without a From", "X-Sender: a@example.com\r\n", {}, "X-Sender", "a@example.com"},
      {"auth user goes untraced", inbound, {}, "X-FMS-Auth-User", "<absent>"},
      {"originating-to goes untraced", inbound, {}, "X-Originating-To", "<absent>"},
      {"auth user cut when traced", inbound, {true, true}, "X-FMS-Auth-User", "ann"},
      {"originating-to kept when traced", inbound, {true, true}, "X-Originating-To", "c@example.com"},
      {"approval fields go", "X-Approve-Status: A\r\nX-Originating-Path: p\r\n", {}, "X-Originating-Path", "<absent>"},
      {"approval fields stay while waiting", "X-Approve-Status: u\r\nX-Originating-Path: p\r\n", {}, "X-Originating-Path",
       "p"},
      {"auth user stays while waiting", "X-Approve-Status: U\r\nX-FMS-Auth-User: ann; x\r\n", {}, "X-FMS-Auth-User",
       "ann; x"},
      {"spam subject", "Subject: hi\r\nDate: x\r\n\r\n", {false, false}, "Subject", "*SPAM* hi"},
      {"spam without subject", "Date: x\r\n\r\n", {false, false}, "Subject", "*SPAM*"},
      {"received is date enough", inbound, {}, "Date", "<absent>"},
  };
  // Each case is edited in place, which is why the loop binds by non-const reference and each case
  // holds its own copy of inbound.
  for (Case& c : cases) {
    EditHeaderForStore(c.header, c.edits);
    EXPECT_EQ(Field(c.header, c.field), c.expected) << c.what << "\n" << c.header;
  }
}

TEST(StoredHeaderTest, UndatedMessageGetsADate) {
  std::string header = "Subject: hi\r\n\r\n";
  // The header has neither a Date nor a Received line, so EditHeaderForStore must add a Date here.
  EditHeaderForStore(header, {});
  EXPECT_NE(Field(header, "Date"), "<absent>");
  EXPECT_TRUE(header.ends_with("\r\n\r\n")) << "the header still ends with its empty line";
}

}  // namespace
}  // namespace fm
