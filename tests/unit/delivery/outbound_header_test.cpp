/*
 * Tests the header rewrite done before a queued message goes to one remote recipient, along with
 * parsing and applying the sender-replacement setting. RewriteOutboundHeader takes the header, the
 * recipient and OutboundHeaderSettings and returns new text. Internal fields go with their
 * continuations, and the list member may be added to To. The authenticated user may be named in
 * Sender, and the submission trace is kept or dropped. From and Reply-To may get a replaced
 * sender, and Date may be reset from reception.
 */
#include "delivery/outbound_header.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "mime/mail_dates.h"

namespace fm {
namespace {

// Added To entries keep this mixed case verbatim, while matching against an existing To or Cc
// ignores case.
constexpr const char* kRecipient = "Rita@Remote.test";

// Settings under which only the internal fields and the submission trace change.
const OutboundHeaderSettings kPlain{.addrcpt = 0, .tracesender = 0};

// Each name is tried as written, in lower case and with a space before the colon. Both of its
// fields must vanish: the folded one with its tab and two-space continuations, and ':again' with
// no space. From and Subject stay.
TEST(OutboundHeaderTest, EveryInternalFieldGoesWithItsContinuationLines) {
  const char* names[] = {
      "Bcc",           "X-Sender",          "X-Rcpt-To",          "X-Approve-Status", "X-Originating-Path",
      "X-FMS-RBLS-Status", "X-FMS-ENVID",   "X-FMS-NOTIFY",       "X-FMS-DOMAIN-FOOTER", "X-FMS-LIST-FOOTER",
      "X-FMS-BINDIP",  "X-FMS-TRACKID",     "X-FMS-SPAM-MARK",    "X-FMS-Conn-Options", "X-ORCPT",
      "X-FMS-Forward", "X-FMS-AntiSpam",    "X-Mime-Parser",      "X-Originating-List", "X-FMS-Delivery-Host",
  };
  for (const std::string name : names) {
    for (const std::string& spelled : {name, ToLowerAscii(name), name + " "}) {
      SCOPED_TRACE(spelled);
      const std::string header = "From: a@local.test\r\n" + spelled + ": one\r\n\ttwo\r\n  three\r\n" + spelled +
                                 ":again\r\nSubject: s\r\n\r\n";
      EXPECT_EQ(RewriteOutboundHeader(header, kRecipient, kPlain), "From: a@local.test\r\nSubject: s\r\n\r\n");
    }
  }
}

// A leading continuation with no field, a line with no colon, and X-Sender-Name with its fold are
// all kept, because a name must match whole. Bcc goes, but the same text after the blank line is
// body and stays.
TEST(OutboundHeaderTest, OnlyTheHeaderIsEdited) {
  const std::string header =
      " stray continuation\r\n"
      "X-Sender-Name: kept, not X-Sender\r\n"
      " folded\r\n"
      "Bcc: hidden@local.test\r\n"
      "no colon line\r\n"
      "\r\n"
      "Bcc: body text\r\n";
  EXPECT_EQ(RewriteOutboundHeader(header, kRecipient, kPlain),
            " stray continuation\r\nX-Sender-Name: kept, not X-Sender\r\n folded\r\nno colon line\r\n\r\n"
            "Bcc: body text\r\n");
}

TEST(OutboundHeaderTest, RewritesForRemoteDelivery) {
  // Each case pairs a header and settings with the exact text expected back.
  struct Case {
    const char* what;
    // Sender cases: Sender is added at the top and the first existing Sender is dropped. It is not
    // added when From's address equals the user (case, blanks, quoted display text and anything
    // after ';' in the user are ignored), for SYSTEM, for an empty user, or with tracesender off.
    const char* header;
    // Designated initialisers leave other members at their defaults. Since {.tracesender = 0}
    // still adds the member and {.addrcpt = 0} still adds Sender, both default to on.
    OutboundHeaderSettings settings;
    // Replacement changes From and Reply-To without regard to case and unfolds Reply-To, but To
    // and X-FMS-Auth-User keep the old domain. A Sender is still compared with the unreplaced
    // From. Half a replacement changes nothing.
    const char* expected;
  };
  const Case cases[] = {
      // Mailing lists: the member is named in To unless To or Cc already do.
      {"list member added to To",
       "From: list@local.test\r\nX-Originating-List: list@local.test\r\nTo: list@local.test\r\n\r\n",
       {.tracesender = 0},
       "From: list@local.test\r\nTo: list@local.test,\r\n\t<Rita@Remote.test>\r\n\r\n"},
      {"list member already in Cc",
       "X-Originating-List: l\r\nTo: list@local.test\r\nCc: x@y, RITA@remote.TEST\r\n\r\n",
       {.tracesender = 0},
       "To: list@local.test\r\nCc: x@y, RITA@remote.TEST\r\n\r\n"},
      {"list member already in To",
       "X-Originating-List: l\r\nTo: <rita@remote.test>\r\n\r\n",
       {.tracesender = 0},
       "To: <rita@remote.test>\r\n\r\n"},
      {"list member added to a folded To ending in separators",
       "To: a@x.test,\r\n\tb@x.test;, \r\nX-Originating-List: l\r\nSubject: s\r\n\r\n",
       {.tracesender = 0},
       "To: a@x.test,\r\n\tb@x.test,\r\n\t<Rita@Remote.test>\r\nSubject: s\r\n\r\n"},
      {"list message without To gets one",
       "X-Originating-List: l\r\nSubject: s\r\n\r\n",
       {.tracesender = 0},
       "Subject: s\r\nTo: <Rita@Remote.test>\r\n\r\n"},
      {"list message with an empty To",
       "To: \r\nX-Originating-List: l\r\n\r\n",
       {.tracesender = 0},
       "To: <Rita@Remote.test>\r\n\r\n"},
      {"list member not added without addrcpt",
       "X-Originating-List: l\r\nTo: list@local.test\r\n\r\n",
       kPlain,
       "To: list@local.test\r\n\r\n"},
      {"no list, no member added",
       "To: list@local.test\r\n\r\n",
       {.tracesender = 0},
       "To: list@local.test\r\n\r\n"},
      // The authenticated user as Sender.
      {"sender traced when From differs",
       "From: Boss <boss@local.test>\r\nSender: old@x\r\nSender: second@x\r\n"
       "X-FMS-Auth-User: anna@local.test; PLAIN\r\n\r\n",
       {.addrcpt = 0},
       "Sender: anna@local.test\r\nFrom: Boss <boss@local.test>\r\nSender: second@x\r\n\r\n"},
      {"no Sender when From is the user",
       "From: \"Anna <at> home\" < ANNA@Local.Test >\r\nX-FMS-Auth-User: anna@local.test\r\n\r\n",
       {.addrcpt = 0},
       "From: \"Anna <at> home\" < ANNA@Local.Test >\r\n\r\n"},
      {"no Sender when a bare From is the user",
       "From: anna@local.test \r\nX-FMS-Auth-User: Anna@Local.test;x\r\n\r\n",
       {.addrcpt = 0},
       "From: anna@local.test \r\n\r\n"},
      {"no Sender for the system account",
       "From: boss@local.test\r\nX-FMS-Auth-User: SYSTEM@local.test\r\n\r\n",
       {.addrcpt = 0},
       "From: boss@local.test\r\n\r\n"},
      {"no Sender without tracesender",
       "From: boss@local.test\r\nX-FMS-Auth-User: anna@local.test\r\n\r\n",
       kPlain,
       "From: boss@local.test\r\n\r\n"},
      {"no Sender without an authenticated user",
       "From: boss@local.test\r\nX-FMS-Auth-User: ; PLAIN\r\n\r\n",
       {.addrcpt = 0},
       "From: boss@local.test\r\n\r\n"},
      // The submission trace.
      {"trace kept, user reduced in place",
       "X-Originating-IP: 192.0.2.1\r\nX-FMS-Auth-User:  anna@local.test ; PLAIN\r\n (tls)\r\nSubject: s\r\n\r\n",
       {.addrcpt = 0, .tracesender = 0, .traceauthuser = 1},
       "X-Originating-IP: 192.0.2.1\r\nX-FMS-Auth-User: anna@local.test\r\nSubject: s\r\n\r\n"},
      {"trace dropped: the server's own fields and every user and recipient list",
       "X-Originating-IP: 192.0.2.1\r\nX-Originating-Sender: s@local.test\r\nX-Originating-To: a,\r\n\tb\r\n"
       "X-FMS-Auth-User: anna@local.test\r\nSubject: s\r\nX-Originating-IP: 198.51.100.7\r\n"
       "x-originating-sender: earlier@hop\r\nX-Originating-To: c\r\nX-FMS-AUTH-USER: again\r\n\r\n",
       kPlain,
       "Subject: s\r\nX-Originating-IP: 198.51.100.7\r\nx-originating-sender: earlier@hop\r\n\r\n"},
      {"trace dropped when there is no user to keep",
       "X-Originating-IP: 192.0.2.1\r\nX-Originating-To: a\r\nSubject: s\r\n\r\n",
       {.addrcpt = 0, .tracesender = 0, .traceauthuser = 1},
       "Subject: s\r\n\r\n"},
      // Sender replacement.
      {"sender replaced in From and Reply-To, no Sender added",
       "From: Anna <anna@INTERNAL.test>\r\nReply-To:\r\n anna@internal.test\r\nTo: t@internal.test\r\n"
       "X-FMS-Auth-User: anna@internal.test\r\n\r\n",
       {.addrcpt = 0, .replace_sender = {"@internal.test", "@example.test"}},
       "From: Anna <anna@example.test>\r\nReply-To: anna@example.test\r\nTo: t@internal.test\r\n\r\n"},
      {"sender replacement leaves other addresses alone",
       "From: anna@other.test\r\nReply-To: anna@other.test\r\n\r\n",
       {.addrcpt = 0, .replace_sender = {"@internal.test", "@example.test"}},
       "From: anna@other.test\r\nReply-To: anna@other.test\r\n\r\n"},
      {"half a replacement is none",
       "From: anna@internal.test\r\nX-FMS-Auth-User: anna@local.test\r\n\r\n",
       {.addrcpt = 0, .replace_sender = {"@internal.test", ""}},
       "Sender: anna@local.test\r\nFrom: anna@internal.test\r\n\r\n"},
      // Dating by reception.
      {"date taken from the first Received, Sender dropped",
       "Received: from a by b; Mon, 7 Dec 2026 01:37:22 +0100\r\nReceived: from c;\r\n Sun, 6 Dec 2026 00:00:00 +0000\r\n"
       "Sender: s@x\r\nDate: Tue, 1 Jan 2030 00:00:00 +0000\r\nSubject: s\r\n\r\n",
       {.addrcpt = 0, .tracesender = 0, .procheader = 1},
       "Received: from a by b; Mon, 7 Dec 2026 01:37:22 +0100\r\nReceived: from c;\r\n Sun, 6 Dec 2026 00:00:00 +0000\r\n"
       "Date: Mon, 7 Dec 2026 01:37:22 +0100\r\nSubject: s\r\n\r\n"},
      {"date found on the continuation line of a folded Received",
       "Received: from a ([192.0.2.1])\r\n  by b with ESMTP\r\n  for <r@x>;\r\n  Mon, 7 Dec 2026 01:37:22 +0100\r\n"
       "Date: x\r\n\r\n",
       {.addrcpt = 0, .tracesender = 0, .procheader = 1},
       "Received: from a ([192.0.2.1])\r\n  by b with ESMTP\r\n  for <r@x>;\r\n  Mon, 7 Dec 2026 01:37:22 +0100\r\n"
       "Date: Mon, 7 Dec 2026 01:37:22 +0100\r\n\r\n"},
      {"no Date is added",
       "Received: from a; Mon, 7 Dec 2026 01:37:22 +0100\r\nSender: s@x\r\n\r\n",
       {.addrcpt = 0, .tracesender = 0, .procheader = 1},
       "Received: from a; Mon, 7 Dec 2026 01:37:22 +0100\r\n\r\n"},
      {"the traced Sender is the first one procheader drops",
       "From: boss@local.test\r\nSender: s@x\r\nX-FMS-Auth-User: anna@local.test\r\n\r\n",
       {.addrcpt = 0, .procheader = 1},
       "From: boss@local.test\r\n\r\n"},
      {"procheader other than 1 leaves Sender and Date",
       "Received: from a; Mon, 7 Dec 2026 01:37:22 +0100\r\nSender: s@x\r\nDate: d\r\n\r\n",
       {.addrcpt = 0, .tracesender = 0, .procheader = 2},
       "Received: from a; Mon, 7 Dec 2026 01:37:22 +0100\r\nSender: s@x\r\nDate: d\r\n\r\n"},
      {"everything at once",
       "Received: from a; Mon, 7 Dec 2026 01:37:22 +0100\r\nX-FMS-TRACKID: 1\r\nX-Sender: anna@internal.test\r\n"
       "X-Rcpt-To: rita@remote.test\r\nX-Originating-IP: 192.0.2.1\r\nX-FMS-Auth-User: anna@internal.test; LOGIN\r\n"
       "X-Originating-List: list@internal.test\r\nFrom: anna@internal.test\r\nTo: list@internal.test\r\n"
       "Date: d\r\nBcc: secret@x\r\n\r\n",
       {.traceauthuser = 1, .procheader = 1, .replace_sender = {"internal", "example"}},
       "Received: from a; Mon, 7 Dec 2026 01:37:22 +0100\r\nX-Originating-IP: 192.0.2.1\r\n"
       "X-FMS-Auth-User: anna@internal.test\r\nFrom: anna@example.test\r\n"
       "To: list@internal.test,\r\n\t<Rita@Remote.test>\r\nDate: Mon, 7 Dec 2026 01:37:22 +0100\r\n\r\n"},
  };
  // With traceauthuser, X-Originating-IP stays and Auth-User is cut to its address, unless there
  // is no user. Otherwise the first IP and sender and every To and Auth-User go, while later IP
  // and sender fields stay. procheader 1 dates from the first Received, even a folded one, adds no
  // Date and drops every Sender.
  for (const Case& c : cases)
    EXPECT_EQ(RewriteOutboundHeader(c.header, kRecipient, c.settings), c.expected) << c.what;
}

// With no Received, procheader 1 puts the current time in the old Date's place, right after
// Subject.
TEST(OutboundHeaderTest, DateIsNowWithoutReceived) {
  const OutboundHeaderSettings settings{.addrcpt = 0, .tracesender = 0, .procheader = 1};
  const std::int64_t before = std::time(nullptr);
  const std::string header = RewriteOutboundHeader("Subject: s\r\nDate: old\r\nTo: t\r\n\r\n", kRecipient, settings);
  std::string date;
  std::size_t start = 0;
  ASSERT_TRUE(GetHeader(header, "Date", date, &start));
  EXPECT_EQ(start, std::string("Subject: s\r\n").size());
  std::int64_t seconds = 0;
  ASSERT_TRUE(ParseDate(date, seconds)) << date;
  EXPECT_GE(seconds, before);
  // time() reads the kernel's coarse clock, which may still show the previous second.
  EXPECT_LE(seconds, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// The text is split at the first '/' and each half is trimmed of blanks and CRLF, so ' old /
// new/er \r\n' gives 'old' and 'new/er'. It is active only when both halves are non-empty.
TEST(OutboundHeaderTest, SenderReplacementSetting) {
  struct Case {
    const char* setting;
    const char* from;
    const char* to;
    bool active;
  };
  const Case cases[] = {
      {"@internal.test/@example.test", "@internal.test", "@example.test", true},
      {" old / new/er \r\n", "old", "new/er", true},
      {"old/", "old", "", false},
      {"/new", "", "new", false},
      {"no separator", "no separator", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const SenderReplacement parsed = ParseSenderReplacement(c.setting);
    EXPECT_EQ(parsed.from, c.from);
    EXPECT_EQ(parsed.to, c.to);
    EXPECT_EQ(parsed.Active(), c.active);
  }
}

TEST(OutboundHeaderTest, EnvelopeSenderReplacement) {
  const SenderReplacement replacement = ParseSenderReplacement("@Internal.test/@example.test");
  EXPECT_EQ(ReplaceSender("anna@INTERNAL.test", replacement), "anna@example.test");
  EXPECT_EQ(ReplaceSender("anna@other.test", replacement), "anna@other.test");
  EXPECT_EQ(ReplaceSender("", replacement), "");
  EXPECT_EQ(ReplaceSender("a@internal.test@internal.test", replacement), "a@example.test@internal.test");
  EXPECT_EQ(ReplaceSender("anna@internal.test", ParseSenderReplacement("@internal.test/")), "anna@internal.test");
}

TEST(OutboundHeaderTest, LargeHeadersCostLinearTime) {
  // Tens of thousands of fields, most of them internal: a pass per field or per removal
  // would take minutes here.
  std::string header;
  std::string expected;
  // Each round adds two fields that must go and one Comments field that must stay, 120000 fields
  // in all.
  for (int i = 0; i < 40000; ++i) {
    header += "X-FMS-NOTIFY: r" + std::to_string(i) + "@x; NOTIFY=NEVER\r\n";
    header += "X-Originating-To: r" + std::to_string(i) + "@x\r\n";
    const std::string kept = "Comments: " + std::to_string(i) + "\r\n";
    header += kept;
    expected += kept;
  }
  // Default settings add the member to To, so the end of the header changes as well.
  header += "X-Originating-List: l\r\nTo: l@x\r\n\r\n";
  expected += "To: l@x,\r\n\t<Rita@Remote.test>\r\n\r\n";
  // EXPECT_TRUE keeps a failure from printing both megabyte-sized strings.
  EXPECT_TRUE(RewriteOutboundHeader(header, kRecipient, OutboundHeaderSettings{}) == expected);
}

}  // namespace
}  // namespace fm
