/*
 * Unit tests for the archive's message helpers, each checked against a table of inputs so that a
 * new case is one more row. ArchiveIdentity reduces a header to a 40-character key. ArchiveOwners
 * lists the parties of a message. MakeArchiveRecord derives the stored columns from a whole
 * message. ArchiveText cuts text to valid UTF-8 by character count.
 */
#include "integrations/archive_message.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// The reference header that every case in the first test is compared with.
constexpr std::string_view kOriginal =
    "From: Alice <alice@example.test>\r\n"
    "To: bob@example.test\r\n"
    "Subject: Cheap pills\r\n"
    "Message-ID: <1@example.test>\r\n"
    "\r\n";

TEST(ArchiveIdentity, ServerFieldsAndTheSpamTagDoNotChangeIt) {
  const std::string identity = ArchiveIdentity(kOriginal);
  EXPECT_EQ(identity.size(), 40u);
  // Each case is a full header and whether its identity must equal kOriginal's. Fields the server
  // adds (folded or in any letter case) and a leading spam tag on the subject leave the identity
  // unchanged. A trailing tag or a different Message-ID changes it.
  struct Case {
    const char* header;
    bool same;
  } cases[] = {
      // what this server adds on the way, in any case and folded over lines
      {"X-Sender: alice@example.test\r\nX-Rcpt-To: <bob@example.test>,\r\n\t<carol@example.test>\r\n"
       "Received: from a\r\n by b; date\r\nFrom: Alice <alice@example.test>\r\nTo: bob@example.test\r\n"
       "x-fms-spam-mark: 1\r\nSubject: Cheap pills\r\nMessage-ID: <1@example.test>\r\nReply-To: x@y\r\n\r\n",
       true},
      {"From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: *SPAM* Cheap pills\r\n"
       "Message-ID: <1@example.test>\r\n\r\n",
       true},
      {"From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject:*SPAM*   Cheap pills\r\n"
       "Message-ID: <1@example.test>\r\n\r\n",
       true},
      // the tag only counts at the front, and other fields are the message's own
      {"From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: Cheap pills *SPAM*\r\n"
       "Message-ID: <1@example.test>\r\n\r\n",
       false},
      {"From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: Cheap pills\r\n"
       "Message-ID: <2@example.test>\r\n\r\n",
       false},
  };
  // The header is printed on failure so the failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(ArchiveIdentity(c.header) == identity, c.same) << c.header;
}

TEST(ArchiveOwners, EveryPartyOnceInLowerCase) {
  // Owners come from From, X-Originating-Sender, X-FMS-Auth-User and every X-Rcpt-To, including
  // folded and semicolon-separated lists; To is not counted.
  const std::string header =
      "From: \"Alice A.\" <Alice@Example.TEST>\r\n"
      "X-Originating-Sender: alice@example.test\r\n"
      "X-FMS-Auth-User: alice@example.test;1\r\n"
      "X-Rcpt-To: <bob@example.test>,\r\n\t<carol@other.test>; dave@example.test\r\n"
      "X-Rcpt-To: <bob@example.test>\r\n"
      "To: nobody-counts@example.test\r\n\r\n";
  // Expected as (user, domain) pairs, lowercased and deduplicated: alice appears in three fields
  // and bob in two X-Rcpt-To lines, yet each is listed once.
  EXPECT_EQ(ArchiveOwners(header), (std::vector<std::pair<std::string, std::string>>{{"alice", "example.test"},
                                                                                     {"bob", "example.test"},
                                                                                     {"carol", "other.test"},
                                                                                     {"dave", "example.test"}}));
}

TEST(ArchiveRecord, ColumnsOfAMessageWithAnAttachment) {
  // The subject is a base64 encoded-word and the second part is a named PDF, so the record must
  // decode the subject and note the attachment.
  const std::string message =
      "X-Originating-Sender: <alice@example.test>\r\nX-Originating-IP: 192.0.2.7\r\n"
      "X-FMS-Auth-User: alice@example.test\r\nSubject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nHello there\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "JVBERi0=\r\n--b--\r\n";
  const ArchiveRecord record = MakeArchiveRecord(message);
  EXPECT_EQ(record.subject, "Grüße");
  // The angle brackets around X-Originating-Sender are stripped.
  EXPECT_EQ(record.sender, "alice@example.test");
  EXPECT_EQ(record.source_ip, "192.0.2.7");
  EXPECT_EQ(record.auth_user, "alice@example.test");
  EXPECT_FALSE(record.is_spam);
  EXPECT_FALSE(record.is_delivery_report);
  EXPECT_TRUE(record.has_attachment);
  EXPECT_NE(record.body_text.find("Hello there"), std::string::npos);
  // The attachment's name is written into the body text on its own line.
  EXPECT_NE(record.body_text.find("ATTACHMENT: report.pdf\r\n"), std::string::npos);
  // The identity comes from the header alone, up to and including the blank line that ends it.
  EXPECT_EQ(record.identity, ArchiveIdentity(message.substr(0, message.find("\r\n\r\n") + 4)));
}

TEST(ArchiveText, ValidUtf8CutByCharacters) {
  // Each case gives input bytes, a character limit and the expected output. The limit counts
  // characters, not bytes, so a two-byte character counts once. A byte that cannot start a
  // character, a truncated sequence and each byte of a surrogate become the three-byte replacement
  // sequence, while NUL is dropped.
  struct Case {
    std::string in;
    std::size_t characters;
    std::string out;
  } cases[] = {
      {"plain", 3, "pla"},
      {"Gr\xC3\xBC\xC3\x9F" "e", 3, "Gr\xC3\xBC"},
      {"bad\xFF" "byte", 100, "bad\xEF\xBF\xBD" "byte"},
      {std::string("nul\0ok", 6), 100, "nulok"},
      {"\xC3", 100, "\xEF\xBF\xBD"},            // cut character
      {"\xED\xA0\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveText(c.in, c.characters), c.out) << c.in;
}

}  // namespace
}  // namespace fm
