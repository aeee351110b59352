/*
 * Tests CheckMail, which answers MAIL FROM, stores the sender and its parameters in the envelope,
 * and writes the first notes. It also tests ResetEnvelope, which clears a transaction. Refusals
 * may set quit to end the session, and none of them sets mail_given. checks_ supplies the database
 * whitelist and traffic outcomes and counts the calls made to it.
 */
#include "smtp/sender_policy.h"

#include <gtest/gtest.h>

#include "policy_fixture.h"

namespace fm {
namespace {

using test::PolicyTest;

class SenderPolicyTest : public PolicyTest {
 protected:
  PolicyReply Mail(std::string_view argument) { return CheckMail(argument, client_, envelope_, env_); }
};

// Parameters after the address are kept as one string; the notes hold the client line written at
// reset, followed by the sender line.
TEST_F(SenderPolicyTest, AcceptsAndRecordsTheSender) {
  const PolicyReply reply = Mail("FROM:<alice@remote.org> SIZE=1000 RET=HDRS");
  EXPECT_EQ(reply.text, "250 alice@remote.org ok\r\n");
  EXPECT_FALSE(reply.quit);
  EXPECT_FALSE(reply.counts_error);
  EXPECT_TRUE(envelope_.mail_given);
  EXPECT_EQ(envelope_.sender, "alice@remote.org");
  EXPECT_EQ(envelope_.sender_parameters, "SIZE=1000 RET=HDRS");
  EXPECT_EQ(envelope_.notes, "ip=203.0.113.5; relayallowed=false;\r\n\tsender=alice@remote.org;\r\n\t");
}

TEST_F(SenderPolicyTest, NullSender) {
  // An empty sender leaves two spaces in the reply because the address slot is empty, and it still
  // counts as a given MAIL.
  EXPECT_EQ(Mail("FROM:<>").text, "250  ok\r\n");
  EXPECT_EQ(envelope_.sender, "");
  EXPECT_TRUE(envelope_.mail_given);

  ResetEnvelope(client_, envelope_);
  EXPECT_EQ(Mail("FROM alice@remote.org").text, "250  ok\r\n");  // no ":" reads as the null sender

  ResetEnvelope(client_, envelope_);
  // Setting smtpd/nullfrom to 0 refuses the empty sender, and mail_given stays false.
  config().SetInt("smtpd/nullfrom", 0, false);
  EXPECT_EQ(Mail("FROM:<>").text, "501 syntax error in parameters or arguments\r\n");
  EXPECT_FALSE(envelope_.mail_given);
}

// Source-route hops before the colon are dropped; only the final mailbox is stored and echoed.
TEST_F(SenderPolicyTest, SourceRouteKeepsOnlyTheMailbox) {
  EXPECT_EQ(Mail("FROM:<@hub.example,@gw.example:bob@remote.org>").text, "250 bob@remote.org ok\r\n");
  EXPECT_EQ(envelope_.sender, "bob@remote.org");
}

// An address with a space, an empty local part, an empty domain or no at sign is refused with 501.
// The refusal neither ends the session nor counts as an error.
TEST_F(SenderPolicyTest, SyntaxErrors) {
  for (const char* argument :
       {"FROM:<a b@remote.org>", "FROM:<@remote.org>", "FROM:<x@>", "FROM:<no-at-sign>"}) {
    const PolicyReply reply = Mail(argument);
    EXPECT_EQ(reply.text, "501 syntax error in parameters or arguments\r\n") << argument;
    EXPECT_FALSE(reply.quit);
    EXPECT_FALSE(reply.counts_error);
  }
  EXPECT_FALSE(envelope_.mail_given);
}

// The database whitelist is used only when the enable flag, the connection string and the SQL text
// are all set; with the SQL missing, no call is made.
TEST_F(SenderPolicyTest, DbWhiteListOnlyWhenFullyConfigured) {
  checks_.dbwlist = DbWhiteList::kNotListed;
  config().SetInt("smtpd/dbwlistenable", 1, false);
  config().SetString("smtpd/dbwlistconn", "Provider=x", false);
  EXPECT_EQ(Mail("FROM:<a@remote.org>").text, "250 a@remote.org ok\r\n");  // no SQL text
  EXPECT_EQ(checks_.dbwlist_calls, 0);

  ResetEnvelope(client_, envelope_);
  config().SetString("smtpd/dbwlistsql", "select 1 where s='{$sender}'", false);
  PolicyReply reply = Mail("FROM:<a@remote.org>");
  // A sender not on the list is refused and the session ends; a failed connection does the same
  // with 421.
  EXPECT_EQ(reply.text, "501 sender email address is not in our white list - dbwlist\r\n");
  EXPECT_TRUE(reply.quit);

  checks_.dbwlist = DbWhiteList::kConnectionFailed;
  reply = Mail("FROM:<a@remote.org>");
  EXPECT_EQ(reply.text, "421 database connection was not able to be openned - dbwlist\r\n");
  EXPECT_TRUE(reply.quit);

  checks_.dbwlist = DbWhiteList::kListed;
  EXPECT_EQ(Mail("FROM:<a@remote.org>").text, "250 a@remote.org ok\r\n");

  // Logged-in users are not looked up.
  checks_.dbwlist = DbWhiteList::kNotListed;
  const int calls = checks_.dbwlist_calls;
  Authenticate("u@local.test");
  EXPECT_EQ(Mail("FROM:<a@remote.org>").text, "250 a@remote.org ok\r\n");
  EXPECT_EQ(checks_.dbwlist_calls, calls);
}

TEST_F(SenderPolicyTest, RulesApplyInOrder) {
  // Every refusal armed at once: each answer shows the first rule still in force.
  checks_.dbwlist = DbWhiteList::kNotListed;
  config().SetInt("smtpd/dbwlistenable", 1, false);
  config().SetString("smtpd/dbwlistconn", "Provider=x", false);
  config().SetString("smtpd/dbwlistsql", "select", false);
  config().SetInt("smtpd/sslrequired", 1, false);
  config().SetInt("smtpd/nullfrom", 0, false);
  config().SetInt("traffic/enabled", 1, false);
  checks_.traffic_by_address = true;
  config().SetInt("smtpd/message/maxcount", 1, false);
  client_.messages_queued = 1;

  // Each step clears the rule that just answered to expose the next one. Refusals leave mail_given
  // false, so no reset is needed between these calls.
  EXPECT_EQ(Mail("FROM:<>").text, "501 sender email address is not in our white list - dbwlist\r\n");
  checks_.dbwlist = DbWhiteList::kListed;
  EXPECT_EQ(Mail("FROM:<>").text, "530 Must issue a STARTTLS command first from sender\r\n");
  client_.tls_active = true;
  EXPECT_EQ(Mail("FROM:<>").text, "501 syntax error in parameters or arguments\r\n");
  EXPECT_EQ(Mail("FROM:<a@remote.org>").text,
            "451 too many traffic from your IP address, please try it later\r\n");
  checks_.traffic_by_address = false;
  client_.sender_must_be_auth_user = true;
  client_.auth_user = "me@local.test";
  EXPECT_EQ(Mail("FROM:<a@remote.org>").text, "501 mail from must be same as authenticated user\r\n");
  client_.auth_user = "me x@local.test";  // equal to the sender, but no valid address
  EXPECT_EQ(Mail("FROM:<ME X@Local.Test>").text, "501 syntax error in parameters or arguments\r\n");
  client_.auth_user = "me@local.test";
  // With one message already queued and a limit of 1, the message count refuses with 552 and ends
  // the session.
  const PolicyReply last = Mail("FROM:<ME@Local.Test> SIZE=5");
  EXPECT_EQ(last.text, "552 too many messages\r\n");
  EXPECT_TRUE(last.quit);
  EXPECT_FALSE(envelope_.mail_given);
  client_.messages_queued = 0;
  EXPECT_EQ(Mail("FROM:<ME@Local.Test> SIZE=5").text, "250 ME@Local.Test ok\r\n");
}

// A logged-in client is not held to the per-IP traffic limit.
TEST_F(SenderPolicyTest, TrafficLimitIsForAnonymousClients) {
  config().SetInt("traffic/enabled", 1, false);
  checks_.traffic_by_address = true;
  Authenticate("me@local.test");
  EXPECT_EQ(Mail("FROM:<me@local.test>").text, "250 me@local.test ok\r\n");
}

// A local account created with flag 0x100 may be named as sender only after logging in as it; an
// unflagged or unknown local address passes.
TEST_F(SenderPolicyTest, LocalSenderFlaggedAccountNeedsLogin) {
  CDomain* domain = AddDomain("local.test");
  AddUser(domain, "guarded", 0x100);
  AddUser(domain, "open");
  EXPECT_EQ(Mail("FROM:<guarded@local.test>").text, "501 local user must be authenticated at first.\r\n");
  EXPECT_EQ(Mail("FROM:<open@local.test>").text, "250 open@local.test ok\r\n");
  ResetEnvelope(client_, envelope_);
  // Each accepted MAIL is followed by ResetEnvelope, so the next MAIL starts a fresh transaction.
  EXPECT_EQ(Mail("FROM:<nobody@local.test>").text, "250 nobody@local.test ok\r\n");
  ResetEnvelope(client_, envelope_);
  Authenticate("guarded@local.test");
  EXPECT_EQ(Mail("FROM:<guarded@local.test>").text, "250 guarded@local.test ok\r\n");
}

// With avs/enabled and avs/authuser on, any sender in a real local domain needs a login, whether
// or not the account exists; alias domains and remote senders pass.
TEST_F(SenderPolicyTest, LocalDomainSendersOnlyFromRelayHostsWhenRequired) {
  CDomain* domain = AddDomain("local.test");
  AddUser(domain, "open");
  ASSERT_NE(domains_.AddAlias("old.test", "local.test"), nullptr);
  config().SetInt("avs/enabled", 1, false);
  config().SetInt("avs/authuser", 1, false);

  EXPECT_EQ(Mail("FROM:<open@local.test>").text, "501 local user must be authenticated at first.\r\n");
  EXPECT_EQ(Mail("FROM:<anyone@local.test>").text, "501 local user must be authenticated at first.\r\n");
  EXPECT_EQ(Mail("FROM:<open@old.test>").text, "250 open@old.test ok\r\n");  // alias domains are not guarded
  ResetEnvelope(client_, envelope_);
  EXPECT_EQ(Mail("FROM:<x@remote.org>").text, "250 x@remote.org ok\r\n");

  ResetEnvelope(client_, envelope_);
  config().SetString("_smtpd_relay_ipaddress", "203.0.113.0/24", false);
  EXPECT_EQ(Mail("FROM:<open@local.test>").text, "250 open@local.test ok\r\n");
  ResetEnvelope(client_, envelope_);
  config().SetInt("smtpd/relay/flag", 0, false);  // the list now names who may not relay
  EXPECT_EQ(Mail("FROM:<open@local.test>").text, "501 local user must be authenticated at first.\r\n");
}

// ResetEnvelope clears the sender, recipients and check results and sets all_local back to true.
// It rewrites the notes from the client state alone, adding an authuser line when the client is
// logged in.
TEST_F(SenderPolicyTest, ResetWritesTheFirstNotes) {
  Mail("FROM:<a@remote.org>");
  envelope_.recipients.emplace_back("x@y.z", "");
  envelope_.raw_recipients = "x@y.z,\r\n\t";
  envelope_.trusted = true;
  envelope_.all_local = false;
  envelope_.spf_done = envelope_.spf_pass = envelope_.rbl_checked = true;
  client_.relay_allowed = true;
  client_.authenticated = true;
  client_.auth_user = "me@local.test";
  ResetEnvelope(client_, envelope_);
  EXPECT_EQ(envelope_.notes, "ip=203.0.113.5; relayallowed=true;\r\n\tauthuser=me@local.test;\r\n\t");
  EXPECT_TRUE(envelope_.sender.empty());
  EXPECT_TRUE(envelope_.sender_parameters.empty());
  EXPECT_FALSE(envelope_.mail_given);
  EXPECT_TRUE(envelope_.recipients.empty());
  EXPECT_TRUE(envelope_.raw_recipients.empty());
  EXPECT_FALSE(envelope_.trusted);
  EXPECT_TRUE(envelope_.all_local);
  EXPECT_FALSE(envelope_.spf_done);
  EXPECT_FALSE(envelope_.spf_pass);
  EXPECT_FALSE(envelope_.rbl_checked);
}

}  // namespace
}  // namespace fm
