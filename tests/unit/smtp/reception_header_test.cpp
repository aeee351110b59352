/*
 * Tests BuildReceptionHeader, which turns ReceptionFacts, the SmtpClient and the SmtpEnvelope into
 * a Received line followed by X- fields. It also tests BlocklistFlagStays and TrackingId.
 * PlainFacts, PlainClient and PlainEnvelope describe a baseline unauthenticated session that each
 * test changes in one respect. Expected text is compared whole or found with find and rfind, so
 * field order, CRLF-tab folding and spacing are all checked.
 */
#include "smtp/reception_header.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "smtp/smtp_envelope.h"

namespace fm {
namespace {

// A fixed date and tracking id make the block deterministic.
constexpr const char* kDate = "Mon, 2 Dec 2024 10:00:00 +0100";
constexpr const char* kTrack = "0123456789abcdef0123456789abcdef";

ReceptionFacts PlainFacts() {
  ReceptionFacts facts;
  facts.helo = "mail.client.example";
  facts.ehlo = false;
  facts.bind_ip = "192.0.2.1";
  facts.host = "mx.example.com";
  facts.date = kDate;
  facts.track_id = kTrack;
  return facts;
}

SmtpClient PlainClient() {
  SmtpClient client;
  client.ip = "198.51.100.7";
  return client;
}

SmtpEnvelope PlainEnvelope(const SmtpClient& client) {
  SmtpEnvelope envelope;
  ResetEnvelope(client, envelope);
  envelope.sender = "alice@client.example";
  envelope.mail_given = true;
  envelope.recipients = {{"bob@example.com", ""}};
  envelope.raw_recipients = "Bob@Example.com,\r\n\t";
  return envelope;
}

// Without bind-table values X-FMS-BINDIP shows only "/". Unauthenticated, the AntiSpam field
// carries the client IP and relayallowed=false.
TEST(ReceptionHeaderTest, PlainSession) {
  const SmtpClient client = PlainClient();
  const std::string expected =
      "Received: from mail.client.example ([198.51.100.7])\r\n"
      "  by mx.example.com ([192.0.2.1]) with SMTP\r\n"
      "  for <bob@example.com>;\r\n"
      "  Mon, 2 Dec 2024 10:00:00 +0100\r\n"
      "X-FMS-TRACKID: 0123456789abcdef0123456789abcdef\r\n"
      "X-FMS-BINDIP: /\r\n"
      "X-Sender: alice@client.example\r\n"
      "X-Rcpt-To: bob@example.com\r\n"
      "X-ORCPT:Bob@Example.com\r\n"
      "X-Originating-IP: 198.51.100.7\r\n"
      "X-Originating-Sender: alice@client.example\r\n"
      "X-Originating-To: bob@example.com\r\n"
      "X-FMS-AntiSpam: ip=198.51.100.7; relayallowed=false;\r\n";
  EXPECT_EQ(BuildReceptionHeader(PlainFacts(), client, PlainEnvelope(client)), expected);
}

// An authenticated TLS session using EHLO gives "with ESMTPS", and hide_ip puts the server address
// in the Received line. "for" names only the first recipient. X-FMS-NOTIFY appears only for the
// recipient with parameters. The sender parameters and the auth user add X-FMS-ENVID,
// X-FMS-Auth-User and an authuser note.
TEST(ReceptionHeaderTest, AuthenticatedTlsEhloWithDsn) {
  ReceptionFacts facts = PlainFacts();
  facts.helo = "laptop";
  facts.ehlo = true;
  facts.hide_ip = true;
  facts.table_bind_ip = "192.0.2.1";
  facts.table_host = "out.example.com";
  facts.host = "out.example.com";
  SmtpClient client;
  client.ip = "203.0.113.9";
  client.tls_active = true;
  client.authenticated = true;
  client.auth_user = "carol@example.com";
  SmtpEnvelope envelope;
  ResetEnvelope(client, envelope);
  envelope.sender = "carol@example.com";
  envelope.sender_parameters = "RET=HDRS ENVID=abc123";
  envelope.recipients = {{"dave@remote.example", "NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;dave@remote.example"},
                         {"erin@remote.example", ""}};
  envelope.raw_recipients = "Dave@Remote.example,\r\n\terin@remote.example,\r\n\t";

  const std::string expected =
      "Received: from laptop ([192.0.2.1])\r\n"  // hideip: the server's address, not the client's
      "  by out.example.com ([192.0.2.1]) with ESMTPS\r\n"
      "  for <dave@remote.example>;\r\n"
      "  Mon, 2 Dec 2024 10:00:00 +0100\r\n"
      "X-FMS-TRACKID: 0123456789abcdef0123456789abcdef\r\n"
      "X-FMS-BINDIP: 192.0.2.1/out.example.com\r\n"
      "X-Sender: carol@example.com\r\n"
      "X-Rcpt-To: dave@remote.example,\r\n\terin@remote.example\r\n"
      "X-FMS-NOTIFY: dave@remote.example; NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;dave@remote.example\r\n"
      "X-ORCPT:Dave@Remote.example,\r\n\terin@remote.example\r\n"
      "X-Originating-IP: 203.0.113.9\r\n"
      "X-Originating-Sender: carol@example.com\r\n"
      "X-Originating-To: dave@remote.example,\r\n\terin@remote.example\r\n"
      "X-FMS-ENVID: RET=HDRS ENVID=abc123\r\n"
      "X-FMS-Auth-User: carol@example.com\r\n"
      "X-FMS-AntiSpam: ip=203.0.113.9; relayallowed=false;\r\n\tauthuser=carol@example.com;\r\n";
  EXPECT_EQ(BuildReceptionHeader(facts, client, envelope), expected);
}

// hide_ip alone does not replace the client address: without authentication the Received line
// keeps 198.51.100.7.
TEST(ReceptionHeaderTest, HideIpOnlyForAuthenticatedSessions) {
  ReceptionFacts facts = PlainFacts();
  facts.hide_ip = true;
  const SmtpClient client = PlainClient();
  const std::string block = BuildReceptionHeader(facts, client, PlainEnvelope(client));
  EXPECT_EQ(block.rfind("Received: from mail.client.example ([198.51.100.7])\r\n", 0), 0u) << block;
}

// The rows show that a 64-character HELO is kept while a 65-character or empty one becomes
// "unknown". TLS adds the S to SMTP or ESMTP, and no recipients gives "for <unknown>".
TEST(ReceptionHeaderTest, ReceivedLineFallbacks) {
  struct Case {
    std::string helo;
    bool ehlo;
    bool tls;
    bool no_recipients;
    const char* first_line;
    const char* with;
  };
  const Case cases[] = {
      {"", false, false, false, "Received: from unknown ([198.51.100.7])",
       "with SMTP\r\n  for <bob@example.com>;"},
      {std::string(64, 'h'), false, true, false, nullptr, "with SMTPS\r\n"},
      {std::string(65, 'h'), true, false, false, "Received: from unknown ([198.51.100.7])", "with ESMTP\r\n"},
      {"x", true, true, true, "Received: from x ([198.51.100.7])", "with ESMTPS\r\n  for <unknown>;"},
  };
  for (const Case& c : cases) {
    ReceptionFacts facts = PlainFacts();
    facts.helo = c.helo;
    facts.ehlo = c.ehlo;
    SmtpClient client = PlainClient();
    client.tls_active = c.tls;
    SmtpEnvelope envelope = PlainEnvelope(client);
    if (c.no_recipients) envelope.recipients.clear();
    const std::string block = BuildReceptionHeader(facts, client, envelope);
    // A null first_line means the HELO itself must appear after "from".
    const std::string first_line =
        c.first_line ? std::string(c.first_line)
                     : std::string("Received: from ").append(c.helo).append(" ([198.51.100.7])");
    EXPECT_EQ(block.rfind(first_line + "\r\n", 0), 0u) << block;
    EXPECT_NE(block.find(c.with), std::string::npos) << block;
  }
}

// X-Sender is cut to 1023 characters while X-Originating-Sender keeps all 2000. Notes are trimmed
// of blanks, tabs and line breaks at both ends, and notes with nothing else drop the AntiSpam
// field entirely.
TEST(ReceptionHeaderTest, SenderCutAndNotesTrimmed) {
  const SmtpClient client = PlainClient();
  SmtpEnvelope envelope = PlainEnvelope(client);
  envelope.sender = std::string(2000, 's');
  envelope.notes = " \r\n\t";  // nothing but blanks: no AntiSpam header at all
  const std::string block = BuildReceptionHeader(PlainFacts(), client, envelope);
  EXPECT_NE(block.find(std::string("X-Sender: ").append(1023, 's').append("\r\n")), std::string::npos);
  EXPECT_NE(block.find(std::string("X-Originating-Sender: ").append(2000, 's').append("\r\n")),
            std::string::npos);
  EXPECT_EQ(block.find("X-FMS-AntiSpam"), std::string::npos);

  envelope.notes = "\t ip=1.2.3.4;\r\n\tspf=pass;\r\n\t";
  EXPECT_NE(BuildReceptionHeader(PlainFacts(), client, envelope)
                .find("X-FMS-AntiSpam: ip=1.2.3.4;\r\n\tspf=pass;\r\n"),
            std::string::npos);
}

// An empty sender still writes X-Sender with an empty value. ENVID, NOTIFY and Auth-User need
// sender parameters, recipient parameters or authentication, none of which this session has.
TEST(ReceptionHeaderTest, NullSenderAndNoParameters) {
  const SmtpClient client = PlainClient();
  SmtpEnvelope envelope = PlainEnvelope(client);
  envelope.sender.clear();
  const std::string block = BuildReceptionHeader(PlainFacts(), client, envelope);
  EXPECT_NE(block.find("X-Sender: \r\n"), std::string::npos);
  EXPECT_EQ(block.find("X-FMS-ENVID"), std::string::npos);
  EXPECT_EQ(block.find("X-FMS-NOTIFY"), std::string::npos);
  EXPECT_EQ(block.find("X-FMS-Auth-User"), std::string::npos);
}

// The blocklist part of the block: from X-Rcpt-To up to X-ORCPT.
std::string BlocklistPart(const std::string& block) {
  // Relies on both names occurring with X-Rcpt-To first, which holds for every block built in
  // BlocklistRules.
  const std::size_t from = block.find("X-Rcpt-To:");
  const std::size_t to = block.find("X-ORCPT:");
  return block.substr(from, to - from);
}

// The rows show when the flag stays: the client is listed, the action is not 0, and the recipients
// are not all covered by the disabled domains or addresses. Action 1 with an approver sends the
// message to the approver, adding X-Approve-Status and X-Originating-Path. Every other staying
// case adds X-FMS-RBLS-Status naming the list server.
TEST(ReceptionHeaderTest, BlocklistRules) {
  const std::string kRecipients = "X-Rcpt-To: bob@example.com,\r\n\tzoe@other.example\r\n";
  const std::string kMarked = kRecipients + "X-FMS-RBLS-Status: list on bl.example.org\r\n";
  const std::string kApproval =
      "X-Rcpt-To: boss@example.com\r\n"
      "X-Approve-Status: U\r\n"
      "X-Originating-Path: bob@example.com,\r\n\tzoe@other.example\r\n";
  struct Case {
    const char* name;
    bool listed;
    int action;
    const char* approver;
    const char* disabled;
    bool stays;
    // Refers to one of the three strings above, which outlive the table.
    const std::string& part;
  };
  const Case cases[] = {
      {"not listed", false, 1, "boss@example.com", "", false, kRecipients},
      {"action 0 drops the flag", true, 0, "boss@example.com", "", false, kRecipients},
      {"every recipient disabled, approval", true, 1, "boss@example.com", "example.com, other.example", false,
       kRecipients},
      {"every recipient disabled, marking", true, 2, "boss@example.com", "*.example, example.com", false,
       kRecipients},
      {"whole addresses match too", true, 2, "boss@example.com", "bob@example.com,zoe@*", false, kRecipients},
      {"one recipient not disabled", true, 2, "boss@example.com", "example.com", true, kMarked},
      {"approval", true, 1, "boss@example.com", "example.com", true, kApproval},
      {"approval, nothing disabled", true, 1, "boss@example.com", "", true, kApproval},
      {"marking without approver", true, 2, "", "example.com, other.example", true, kMarked},
      // No approver to hold the message for: delivered and marked instead.
      {"approval without approver", true, 1, "", "example.com, other.example", true, kMarked},
      {"unknown action marks", true, 3, "boss@example.com", "example.com, other.example", true, kMarked},
  };
  for (const Case& c : cases) {
    ReceptionFacts facts = PlainFacts();
    facts.rbl_action = c.action;
    facts.rbl_approver = c.approver;
    facts.rbl_disabled_domains = c.disabled;
    const SmtpClient client = PlainClient();
    SmtpEnvelope envelope = PlainEnvelope(client);
    envelope.recipients = {{"bob@example.com", ""}, {"zoe@other.example", ""}};
    envelope.rbl_listed = c.listed;
    envelope.rbl_server = "bl.example.org";
    EXPECT_EQ(BlocklistFlagStays(facts, envelope), c.stays) << c.name;
    const std::string block = BuildReceptionHeader(facts, client, envelope);
    EXPECT_EQ(BlocklistPart(block), c.part) << c.name;
    // X-Originating-To lists the real recipients whatever the blocklist outcome.
    EXPECT_NE(block.find("X-Originating-To: bob@example.com,\r\n\tzoe@other.example\r\n"), std::string::npos)
        << c.name;
  }
}

// Each id must be 32 lowercase hex characters. 50 calls with only three distinct arguments must
// still give 50 different ids.
TEST(ReceptionHeaderTest, TrackingIdIsLowerHexAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = TrackingId(i % 3 - 1);  // a negative number must not break the widths either
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);  // the counter alone tells calls apart
}

}  // namespace
}  // namespace fm
