/*
 * Table-driven tests for the SMTP end-of-data helpers. They cover locating the header part of
 * received data, the header-size, uuencode and Bcc checks that pick a reply, and renaming internal
 * header names a client may not supply. They also cover picking and inserting a subject tag by
 * client IP, rewriting line ends to CRLF, and spotting bare line ends across receive chunks. Each
 * row carries a name or its data, so a failing EXPECT prints the row that broke.
 */
#include "smtp/data_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/encoded_words.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

// FindHeaderPart's size runs through the empty line when there is one, and otherwise covers the
// whole input. For example, "A: b\r\n\r\n" gives 8. LF and CRLF both end a line, but a lone CR
// does not.
TEST(DataChecksTest, FindsHeaderPart) {
  struct Case {
    std::string data;
    std::size_t size;
    bool has_empty_line;
  };
  const Case cases[] = {
      {"A: b\r\n\r\nbody", 8, true},
      {"A: b\n\nbody", 6, true},    // a bare-LF client
      {"A: b\n\r\nbody", 7, true},  // mixed line ends
      {"A: b\r\n\r\n", 8, true},    // nothing after the empty line
      {"A: b\r\nB: c", 10, false},  // no empty line: all header
      {"A: b\r\n", 6, false},
      {"A: b\r\n\r", 7, false},  // a CR without LF does not end a line
      {"\r\nbody", 2, true},
      {"", 0, false},
      {"A: b\r\n \r\nC: d\r\n\r\nx", 17, true},  // a line holding a blank is not empty
  };
  for (const Case& c : cases) {
    const HeaderPart part = FindHeaderPart(c.data);
    EXPECT_EQ(part.size, c.size) << c.data;
    EXPECT_EQ(part.has_empty_line, c.has_empty_line) << c.data;
  }
}

// Appends the CRLF that forms the empty line, then body_size 'b' bytes. Callers therefore pass
// headers whose last line already ends in CRLF.
std::string Message(std::string_view header, std::size_t body_size = 10) {
  std::string message(header);
  message += "\r\n";
  message.append(body_size, 'b');
  return message;
}

TEST(DataChecksTest, HeaderRules) {
  // With the empty line Message adds, exactly the largest header part allowed.
  const std::string big_header = std::string("X-Big: ").append(kMaxHeaderPart - 11, 'h').append("\r\n");
  // Checks the arithmetic. "X-Big: " (7), the fill (kMaxHeaderPart - 11), its CRLF (2) and
  // Message's empty line (2) add up to kMaxHeaderPart. too_big, one byte longer, is the first size
  // over the limit.
  ASSERT_EQ(FindHeaderPart(Message(big_header)).size, kMaxHeaderPart);
  const std::string too_big = std::string("X-Big: ").append(kMaxHeaderPart - 10, 'h').append("\r\n");

  struct Case {
    const char* name;
    std::string header_part;
    std::uint64_t total;
    std::vector<std::string> recipients;
    bool bcc_deny;
    const char* reply;  // nullptr: passes
  };
  const std::string mime = "MIME-Version: 1.0\r\nTo: a@x.com\r\n";
  // The rows fix the order of the checks. The header-part size is judged first. Next, when no
  // MIME-Version field (in any case) is in the header part, a total of 4194304 bytes passes and
  // 4194305 fails. Bcc denial comes last: it refuses when a recipient is not found in a To or Cc
  // field of the header part. That match ignores case and follows folded or repeated fields.
  const Case cases[] = {
      {"empty header part", "", 100, {}, false, "552 invalid message header size\r\n"},
      {"largest header part",
       Message(big_header),
       5000000,
       {},
       false,
       "552 too large uuencode message, limited to 4M\r\n"},
      {"header part over 2 MB", Message(too_big), 100, {}, false, "552 invalid message header size\r\n"},
      {"no empty line, over 2 MB", too_big + too_big, 100, {}, false, "552 invalid message header size\r\n"},
      {"no MIME-Version, just below 4 MB", Message("Subject: x\r\n"), 4194304, {}, false, nullptr},
      {"no MIME-Version, 4 MB + 1",
       Message("Subject: x\r\n"),
       4194305,
       {},
       false,
       "552 too large uuencode message, limited to 4M\r\n"},
      {"MIME-Version, large", Message(mime), 50000000, {}, false, nullptr},
      {"mime-version in lower case", Message("mime-version: 1.0\r\n"), 50000000, {}, false, nullptr},
      {"MIME-Version only in the body",
       Message("Subject: x\r\n") + "MIME-Version: 1.0\r\n",
       4194305,
       {},
       false,
       "552 too large uuencode message, limited to 4M\r\n"},
      {"Bcc off", Message("To: a@x.com\r\n"), 100, {"hidden@x.com"}, false, nullptr},
      {"Bcc: all visible",
       Message("To: A@X.com\r\nCc: \"B\" <b@x.com>\r\n"),
       100,
       {"a@x.com", "B@x.com"},
       true,
       nullptr},
      {"Bcc: one hidden",
       Message("To: a@x.com\r\nCc: b@x.com\r\n"),
       100,
       {"a@x.com", "hidden@x.com"},
       true,
       "550 Bcc recipient in message is denied.\r\n"},
      {"Bcc: second To field counts",
       Message("To: a@x.com\r\nTo: c@x.com\r\n"),
       100,
       {"c@x.com"},
       true,
       nullptr},
      {"Bcc: folded To", Message("To: a@x.com,\r\n\tc@x.com\r\n"), 100, {"c@x.com"}, true, nullptr},
      {"Bcc: To in the body does not count",
       Message("Subject: x\r\n") + "To: a@x.com\r\n",
       100,
       {"a@x.com"},
       true,
       "550 Bcc recipient in message is denied.\r\n"},
      {"Bcc: no To or Cc",
       Message("Subject: x\r\n"),
       100,
       {"a@x.com"},
       true,
       "550 Bcc recipient in message is denied.\r\n"},
      {"Bcc: no recipients", Message("Subject: x\r\n"), 100, {}, true, nullptr},
      {"header size before uuencode", "", 5000000, {}, false, "552 invalid message header size\r\n"},
      {"uuencode before Bcc",
       Message("To: a@x.com\r\n"),
       5000000,
       {"z@x.com"},
       true,
       "552 too large uuencode message, limited to 4M\r\n"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> reply =
        CheckHeaderRules(c.header_part, c.total, c.recipients, c.bcc_deny);
    // The reply is printed on failure, so an unexpected denial shows its text.
    // value_or("(passed)") makes a missing reply differ from any expected text.
    if (c.reply == nullptr) {
      EXPECT_FALSE(reply.has_value()) << c.name << ": " << reply.value_or("");
    } else {
      EXPECT_EQ(reply.value_or("(passed)"), c.reply) << c.name;
    }
  }
}

// ScrubInternalHeaders returns how many field names it altered. It changes them in place by
// turning their last character into '-', so the data keeps its size. Only lines of the header part
// that begin with the name count.
TEST(DataChecksTest, ScrubsInternalHeaders) {
  struct Case {
    const char* name;
    std::string text;
    bool authenticated;
    bool blocklisted;
    std::string expected;
    std::size_t changed;
  };
  // The rows pin down the rules. An X-FMS-Auth-User name is renamed unless it is the first one in
  // an authenticated session. X-FMS-Delivery-Host is always renamed. X-Approve-Status is renamed
  // unless the client is blocklisted. Folded lines, the body and names inside values are left
  // alone. A blank before the colon, or a final line without a break, is still matched.
  const Case cases[] = {
      {"first auth user kept when authenticated",
       "X-FMS-Auth-User: me@x.com\r\nSubject: s\r\nx-fms-auth-user: forged@x.com\r\n\r\nbody\r\n", true,
       false, "X-FMS-Auth-User: me@x.com\r\nSubject: s\r\nx-fms-auth-use-: forged@x.com\r\n\r\nbody\r\n", 1},
      {"every auth user when not authenticated", "X-FMS-Auth-User: a\r\nX-FMS-AUTH-USER: b\r\n\r\n", false,
       false, "X-FMS-Auth-Use-: a\r\nX-FMS-AUTH-USE-: b\r\n\r\n", 2},
      {"delivery host always", "X-FMS-Delivery-Host: 10.0.0.1\r\n\r\n", true, true,
       "X-FMS-Delivery-Hos-: 10.0.0.1\r\n\r\n", 1},
      {"approve status unless blocklisted", "X-Approve-Status: U\r\n\r\n", false, false,
       "X-Approve-Statu-: U\r\n\r\n", 1},
      {"approve status kept for a blocklisted client", "X-Approve-Status: U\r\n\r\n", false, true,
       "X-Approve-Status: U\r\n\r\n", 0},
      {"continuation lines not touched",
       "Subject: a\r\n X-FMS-Delivery-Host: b\r\n\tX-Approve-Status: U\r\n\r\n", false, false,
       "Subject: a\r\n X-FMS-Delivery-Host: b\r\n\tX-Approve-Status: U\r\n\r\n", 0},
      {"body not touched", "Subject: a\r\n\r\nX-FMS-Delivery-Host: b\r\nX-Approve-Status: U\r\n", false,
       false, "Subject: a\r\n\r\nX-FMS-Delivery-Host: b\r\nX-Approve-Status: U\r\n", 0},
      {"bare LF lines", "A: b\nX-FMS-Delivery-Host: c\n\nX-FMS-Delivery-Host: d\n", false, false,
       "A: b\nX-FMS-Delivery-Hos-: c\n\nX-FMS-Delivery-Host: d\n", 1},
      {"name inside a value", "Subject: X-FMS-Delivery-Host: x\r\n\r\n", false, false,
       "Subject: X-FMS-Delivery-Host: x\r\n\r\n", 0},
      {"blank before the colon", "X-FMS-Delivery-Host : x\r\n\r\n", false, false,
       "X-FMS-Delivery-Hos- : x\r\n\r\n", 1},
      {"no empty line, last line without break", "A: b\r\nX-FMS-Delivery-Host", false, false,
       "A: b\r\nX-FMS-Delivery-Hos-", 1},
      {"nothing to do", "Subject: a\r\n\r\nbody", true, false, "Subject: a\r\n\r\nbody", 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(ScrubInternalHeaders(text, c.authenticated, c.blocklisted), c.changed) << c.name;
    EXPECT_EQ(text, c.expected) << c.name;
    // The length must match the input's, which shows the rename never inserts or removes bytes.
    EXPECT_EQ(text.size(), c.text.size()) << c.name;
  }
}

// SubjectTagFor reads "ip:tag" entries separated by commas or newlines. An exact IP beats every
// pattern wherever it stands. Otherwise the last matching pattern wins, and "*" applies only when
// nothing else matches. No match gives an empty tag.
TEST(DataChecksTest, SubjectTagLookup) {
  struct Case {
    const char* name;
    std::string list;
    const char* ip;
    const char* tag;
  };
  const Case cases[] = {
      {"exact beats an earlier pattern", "10.0.*:[LAN],10.0.0.5:[FIVE]", "10.0.0.5", "[FIVE]"},
      {"exact beats a later pattern", "10.0.0.5:[FIVE]\n10.0.*:[LAN]", "10.0.0.5", "[FIVE]"},
      {"last matching pattern wins", "10.*:[TEN]\n10.0.*:[LAN]\n192.*:[OTHER]", "10.0.0.9", "[LAN]"},
      {"pattern beats the star", "*:[EXT]\n10.*:[TEN]", "10.1.1.1", "[TEN]"},
      {"star fallback", "10.*:[TEN],*:[EXT]", "203.0.113.1", "[EXT]"},
      {"nothing matches", "10.*:[TEN]", "203.0.113.1", ""},
      {"empty list", "", "10.0.0.1", ""},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "10.0.0.1:[BOM]",
       "10.0.0.1", "[BOM]"},
      {"blanks, CR and tabs trimmed", " 10.0.0.1 :\t[T] \r\n", "10.0.0.1", "[T]"},
      {"a colon inside an IPv4 tag", "10.0.0.1:Note: external", "10.0.0.1", "Note: external"},
      {"IPv6 exact", "::1:[LOCAL]\n*:[EXT]", "::1", "[LOCAL]"},
      {"IPv6 exact, case ignored", "FE80::1:[LL]", "fe80::1", "[LL]"},
      {"IPv6 pattern", "fe80::*: [LINK]\n*:[EXT]", "fe80::abcd", "[LINK]"},
      {"IPv4-mapped pattern", "::ffff:10.*:[MAPPED]", "::ffff:10.1.2.3", "[MAPPED]"},
      {"question mark pattern", "10.0.0.?:[ONE DIGIT]", "10.0.0.7", "[ONE DIGIT]"},
      {"entry without colon skipped", "garbage,10.0.0.1:[OK]", "10.0.0.1", "[OK]"},
      {"empty key skipped", ":[NONE],*:[EXT]", "10.0.0.1", "[EXT]"},
      {"exact with an empty tag wins", "10.*:[TEN],10.0.0.1:", "10.0.0.1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SubjectTagFor(c.list, c.ip), c.tag) << c.name;
}

// Reads the Subject value through GetHeader, so the round trip below can decode it.
std::string SubjectOf(const std::string& text) {
  std::string value;
  GetHeader(text, "Subject", value);
  return value;
}

// The rows show how InsertSubjectTag places the tag. It goes before the old subject with one
// blank. When there is no Subject in the header part, a Subject field is added just before the
// empty line. An empty tag changes nothing. Bracketed tags are expected as UTF-8 encoded words and
// "EXT" or "EXT:" as plain text. Before an encoded subject, the separating blank is carried inside
// the tag's encoded word.
TEST(DataChecksTest, InsertsSubjectTag) {
  struct Case {
    const char* name;
    std::string text;
    const char* tag;
    std::string expected;
  };
  const Case cases[] = {
      {"in front of the subject", "From: a\r\nSubject: Hello\r\n\r\nbody", "[EXT]",
       "From: a\r\nSubject: =?utf-8?B?W0VYVF0=?= Hello\r\n\r\nbody"},
      {"plain tag stays plain", "Subject:Hello\r\n\r\n", "EXT:", "Subject: EXT: Hello\r\n\r\n"},
      {"empty subject", "Subject:\r\nFrom: a\r\n\r\n", "EXT", "Subject: EXT\r\nFrom: a\r\n\r\n"},
      {"subject folded onto the next line", "Subject:\r\n Hello\r\n\r\n", "EXT",
       "Subject: EXT\r\n Hello\r\n\r\n"},
      {"no subject", "From: a\r\n\r\nbody", "[EXT]", "From: a\r\nSubject: =?utf-8?B?W0VYVF0=?=\r\n\r\nbody"},
      {"subject only in the body", "From: a\r\n\r\nSubject: x\r\n", "EXT",
       "From: a\r\nSubject: EXT\r\n\r\nSubject: x\r\n"},
      {"encoded subject keeps the blank", "Subject: =?utf-8?B?SGk=?=\r\n\r\n", "[EXT]",
       "Subject: =?utf-8?B?W0VYVF0g?= =?utf-8?B?SGk=?=\r\n\r\n"},
      {"empty tag changes nothing", "Subject: a\r\n\r\n", "", "Subject: a\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    InsertSubjectTag(text, c.tag);
    EXPECT_EQ(text, c.expected) << c.name;
  }

  // Uses a non-ASCII tag: decoding the new Subject must give the tag, one blank and the old text.
  std::string encoded = "Subject: =?utf-8?B?SGk=?=\r\n\r\n";
  InsertSubjectTag(encoded, "[外部]");
  EXPECT_EQ(DecodeWords(SubjectOf(encoded)), "[外部] Hi");
}

// NormaliseLineEnds turns a lone LF, or an LF followed by CR, into CRLF. It drops every CR not
// followed by LF and reports whether anything changed. For example, "a\r\r\nb" loses one CR and
// becomes "a\r\nb".
TEST(DataChecksTest, NormalisesLineEnds) {
  struct Case {
    const char* name;
    std::string data;
    std::string expected;
    bool changed;
  };
  const Case cases[] = {
      {"nothing to do", "a\r\nb\r\n", "a\r\nb\r\n", false},
      {"empty", "", "", false},
      {"bare LF", "a\nb\n", "a\r\nb\r\n", true},
      {"LF first", "\na", "\r\na", true},
      {"bare CR dropped", "a\rb\r\n", "ab\r\n", true},
      {"CR at the end dropped", "a\r\nb\r", "a\r\nb", true},
      {"CR CR LF", "a\r\r\nb", "a\r\nb", true},
      {"LF CR", "a\n\rb", "a\r\nb", true},
      {"mixed", "a\r\nb\nc\rd\r\n\n", "a\r\nb\r\ncd\r\n\r\n", true},
      {"only CRs", "\r\r\r", "", true},
  };
  for (const Case& c : cases) {
    std::string data = c.data;
    EXPECT_EQ(NormaliseLineEnds(data), c.changed) << c.name;
    EXPECT_EQ(data, c.expected) << c.name;
    EXPECT_FALSE(NormaliseLineEnds(data)) << c.name;  // a second pass finds nothing
  }
}

// BareLineEndScanner keeps state between Feed calls. A CR ending one chunk is judged by the next
// chunk's first byte. An LF is bare unless the byte before it, possibly in an earlier chunk, was
// CR.
TEST(DataChecksTest, BareLineEndScannerAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    bool bare;
  };
  const Case cases[] = {
      {{"a\r", "\nb\r\n"}, false},  // a CR LF pair split by the receive
      {{"a\r", "b"}, true},         // a CR whose neighbour came later
      {{"a", "\nb"}, true},         // an LF first in its chunk but after a plain byte
      {{"a\r\n", "\r\n"}, false},
      {{"\n"}, true},    // nothing precedes the first LF
      {{"a\r"}, false},  // the last CR stays unjudged
  };
  for (const Case& c : cases) {
    BareLineEndScanner scanner;
    std::string whole;
    for (const std::string& chunk : c.chunks) {
      scanner.Feed(chunk);
      whole += chunk;
    }
    EXPECT_EQ(scanner.seen(), c.bare) << whole;

    // The verdict must not depend on where the receives split the data.
    BareLineEndScanner byte_by_byte;
    // One byte per Feed is the finest split, so it must give the same verdict as the original
    // chunks.
    for (char b : whole) byte_by_byte.Feed(std::string_view(&b, 1));
    EXPECT_EQ(byte_by_byte.seen(), c.bare) << whole;
  }
}

}  // namespace
}  // namespace fm
