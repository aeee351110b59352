/*
 * Exercises the RCPT stage of the SMTP policy. PrecheckRcpt can refuse before any lookup: an empty
 * address, bad syntax or too many recipients. CheckRcpt then decides each recipient and updates
 * the shared envelope. The fixture adds domains, users and aliases to a store, records a sender
 * through CheckMail, and feeds recipients one at a time. Each test therefore depends on what
 * earlier calls left in the envelope unless it calls ResetEnvelope. checks_ supplies the outcomes
 * of the greylist, SPF, blocklist, traffic and safelist checks and counts how often each is asked.
 */
#include "smtp/recipient_policy.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "policy_fixture.h"
#include "smtp/sender_policy.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/personal_config.h"

namespace fm {
namespace {

using test::PolicyTest;

// Expected replies include their trailing CRLF, so every comparison is against the whole reply
// line.
constexpr const char* kOk = "250 ok\r\n";
constexpr const char* kNoSuchUser = "500 no such user\r\n";
constexpr const char* kRelayDenied = "500 relay denied\r\n";

// Every test starts with the domain local.test holding the user alice; other domains, users and
// aliases are added per test.
class RecipientPolicyTest : public PolicyTest {
 protected:
  RecipientPolicyTest() {
    local_ = AddDomain("local.test");
    AddUser(local_, "alice");
  }

  // Records the sender through CheckMail and stops the test unless it is accepted, so later RCPT
  // checks always run after a successful MAIL step.
  void From(const std::string& sender) {
    ASSERT_EQ(CheckMail("FROM:<" + sender + ">", client_, envelope_, env_).text, "250 " + sender + " ok\r\n");
  }
  // Passes the fixture's client, envelope and environment, so accepted recipients, notes and flags
  // build up in envelope_ across calls until ResetEnvelope.
  PolicyReply Rcpt(std::string_view argument) { return CheckRcpt(argument, client_, envelope_, env_); }
  std::string RcptText(const std::string& address) { return Rcpt("TO:<" + address + ">").text; }

  // Reopens the account from the store and counts the items in its Inbox, which lets a test see
  // mail the policy wrote, such as the quota notice.
  int InboxCount(const std::string& domain, const std::string& user) {
    auto account = CUser::Open(store(), domain, user);
    CMBXCollection mailboxes(account->MailboxFolder(), mail_store());
    return mailboxes.get_ItemByName("Inbox")->get_Items().get_Count("");
  }

  // Kept so tests can add users to local.test, or change and disable the domain later.
  CDomain* local_ = nullptr;
};

// PrecheckRcpt returns a reply only when it refuses; an empty optional means the argument may go
// on to CheckRcpt. An empty address gets a 501 that does not count as an error, and an argument
// without a colon is refused too.
TEST_F(RecipientPolicyTest, PrecheckRefusesEmptyAndTooMany) {
  std::optional<PolicyReply> reply = PrecheckRcpt("TO:<>", client_, envelope_, config());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "501 syntax error in parameters or arguments\r\n");
  EXPECT_FALSE(reply->counts_error);
  EXPECT_TRUE(PrecheckRcpt("nocolon", client_, envelope_, config()));
  EXPECT_FALSE(PrecheckRcpt("TO:<a@b.c>", client_, envelope_, config()));
}

// With a limit of 2, two recipients are accepted and the third is stopped at the precheck with
// 552, which is not counted as an error.
TEST_F(RecipientPolicyTest, MaxRecipients) {
  config().SetInt("smtpd/message/maxrecipients", 2, false);
  AddUser(local_, "bob");
  AddUser(local_, "carol");
  From("x@remote.org");
  for (const char* address : {"TO:<alice@local.test>", "TO:<bob@local.test>"}) {
    ASSERT_FALSE(PrecheckRcpt(address, client_, envelope_, config()));
    EXPECT_EQ(Rcpt(address).text, kOk);
  }
  std::optional<PolicyReply> reply = PrecheckRcpt("TO:<carol@local.test>", client_, envelope_, config());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "552 too many recipients\r\n");
  EXPECT_FALSE(reply->counts_error);

  // After ResetEnvelope the count starts from zero again, so two more recipients fit, including
  // carol, who was refused before.
  ResetEnvelope(client_, envelope_);
  From("x@remote.org");
  for (const char* address : {"TO:<carol@local.test>", "TO:<bob@local.test>"}) {
    ASSERT_FALSE(PrecheckRcpt(address, client_, envelope_, config()));
    EXPECT_EQ(Rcpt(address).text, kOk);
  }

  ResetEnvelope(client_, envelope_);
  // A limit of 0 refuses even the first recipient, and the precheck answers 552 even though no
  // MAIL has been given since the reset.
  config().SetInt("smtpd/message/maxrecipients", 0, false);
  reply = PrecheckRcpt("TO:<alice@local.test>", client_, envelope_, config());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "552 too many recipients\r\n");
}

// The envelope stores the address in lower case together with its parameters. raw_recipients keeps
// the address as written, followed by a comma, CRLF and a tab. A repeat in different case is
// matched against the stored lower-case form.
TEST_F(RecipientPolicyTest, AcceptsLocalUserAndKeepsTheWrittenForm) {
  From("x@remote.org");
  const PolicyReply reply = Rcpt("TO:<Alice@Local.TEST> NOTIFY=NEVER");
  EXPECT_EQ(reply.text, kOk);
  EXPECT_FALSE(reply.counts_error);
  ASSERT_EQ(envelope_.recipients.size(), 1u);
  EXPECT_EQ(envelope_.recipients[0].first, "alice@local.test");
  EXPECT_EQ(envelope_.recipients[0].second, "NOTIFY=NEVER");
  EXPECT_EQ(envelope_.raw_recipients, "Alice@Local.TEST,\r\n\t");
  EXPECT_TRUE(envelope_.all_local);

  // The same recipient again is answered but stored once.
  EXPECT_EQ(Rcpt("TO:<alice@local.test>").text, kOk);
  EXPECT_EQ(envelope_.recipients.size(), 1u);
  EXPECT_EQ(envelope_.raw_recipients, "Alice@Local.TEST,\r\n\t");
}

// A space in the local part fails the syntax check; the 501 is not counted as an error, unlike the
// refusals of unknown or disabled recipients below.
TEST_F(RecipientPolicyTest, SyntaxErrorIsNotCounted) {
  From("x@remote.org");
  const PolicyReply reply = Rcpt("TO:<a b@local.test>");
  EXPECT_EQ(reply.text, "501 syntax error in parameters or arguments\r\n");
  EXPECT_FALSE(reply.counts_error);
}

// An unknown user in a local domain gets 500, counts as an error and leaves the recipient list
// empty.
TEST_F(RecipientPolicyTest, UnknownUserWithAndWithoutCatchAll) {
  From("x@remote.org");
  PolicyReply reply = Rcpt("TO:<nobody@local.test>");
  EXPECT_EQ(reply.text, kNoSuchUser);
  EXPECT_TRUE(reply.counts_error);
  EXPECT_TRUE(envelope_.recipients.empty());

  // A domain created with this address as its third argument, with blanks around it, accepts a
  // user it does not hold, and the envelope still counts as all local.
  AddDomain("catch.test", 0, " postmaster@catch.test ");
  reply = Rcpt("TO:<nobody@catch.test>");
  EXPECT_EQ(reply.text, kOk);
  EXPECT_FALSE(reply.counts_error);
  EXPECT_TRUE(envelope_.all_local);
}

// The trailing zero arguments give a disabled user and a disabled domain; each gets its own 500
// text and both count as errors.
TEST_F(RecipientPolicyTest, DisabledUserAndDomain) {
  AddUser(local_, "gone", 0, 0, 0);
  AddDomain("off.test", 0, "", 0, 0);
  From("x@remote.org");
  PolicyReply reply = Rcpt("TO:<gone@local.test>");
  EXPECT_EQ(reply.text, "500 user is disabled\r\n");
  EXPECT_TRUE(reply.counts_error);
  reply = Rcpt("TO:<any@off.test>");
  EXPECT_EQ(reply.text, "500 domain is disabled\r\n");
  EXPECT_TRUE(reply.counts_error);
}

// The domain created with flag 0x80 refuses its recipients with 530 until the client's TLS is
// active; after that the same address is accepted.
TEST_F(RecipientPolicyTest, DomainThatRequiresTls) {
  CDomain* secure = AddDomain("secure.test", 0x80);
  AddUser(secure, "sam");
  From("x@remote.org");
  PolicyReply reply = Rcpt("TO:<sam@secure.test>");
  EXPECT_EQ(reply.text, "530 Must issue a STARTTLS command first - Recipient domain required\r\n");
  EXPECT_TRUE(reply.counts_error);
  client_.tls_active = true;
  EXPECT_EQ(RcptText("sam@secure.test"), kOk);
}

// Without relay rights a remote address is refused as relay and counted as an error. Allowing
// relay accepts it and clears all_local, since the envelope now holds a non-local recipient.
TEST_F(RecipientPolicyTest, RelayDecisions) {
  From("x@remote.org");
  PolicyReply reply = Rcpt("TO:<someone@elsewhere.org>");
  EXPECT_EQ(reply.text, kRelayDenied);
  EXPECT_TRUE(reply.counts_error);
  EXPECT_TRUE(envelope_.recipients.empty());

  client_.relay_allowed = true;
  EXPECT_EQ(RcptText("someone@elsewhere.org"), kOk);
  EXPECT_FALSE(envelope_.all_local);

  // A logged-in sender may relay while smtpd/relay/authentication is on; once it is set to 0 the
  // same client is refused again. No reset is made, so recipients build up across these calls.
  client_.relay_allowed = false;
  Authenticate("alice@local.test");
  From("alice@local.test");
  EXPECT_EQ(RcptText("someone@elsewhere.org"), kOk);
  config().SetInt("smtpd/relay/authentication", 0, false);
  EXPECT_EQ(RcptText("other@elsewhere.org"), kRelayDenied);
}

// A user created with flag 0x4000 refuses senders from outside its domain, and setting
// smtpd/return421 turns the 500 into a 421 with its own text.
TEST_F(RecipientPolicyTest, NoOutsideMailFlag) {
  AddUser(local_, "inner", 0x4000);
  CDomain* other = AddDomain("other.test");
  AddUser(other, "olga");
  From("x@remote.org");
  const std::string refusal = "500 user mailbox does not have permission to accept external email.\r\n";
  PolicyReply reply = Rcpt("TO:<inner@local.test>");
  EXPECT_EQ(reply.text, refusal);
  EXPECT_TRUE(reply.counts_error);
  config().SetInt("smtpd/return421", 1, false);
  EXPECT_EQ(
      RcptText("inner@local.test"),
      "421 user mailbox does not have permission to accept external email temporarily, try it later.\r\n");
  config().SetInt("smtpd/return421", 0, false);

  Authenticate("olga@other.test");  // logged in, but from another domain
  EXPECT_EQ(RcptText("inner@local.test"), refusal);
  Authenticate("alice@local.test");
  EXPECT_EQ(RcptText("inner@local.test"), kOk);
}

// With may_send_outside cleared, a logged-in sender is refused both for another local domain and
// for a remote address, while its own domain is accepted in any letter case.
TEST_F(RecipientPolicyTest, MayNotSendOutside) {
  CDomain* other = AddDomain("other.test");
  AddUser(other, "olga");
  Authenticate("alice@local.test");
  client_.may_send_outside = false;
  From("alice@local.test");
  const std::string refusal = "500 user mailbox does not have permission to send external email.\r\n";
  PolicyReply reply = Rcpt("TO:<olga@other.test>");
  EXPECT_EQ(reply.text, refusal);
  EXPECT_TRUE(reply.counts_error);
  EXPECT_EQ(RcptText("someone@elsewhere.org"), refusal);
  EXPECT_EQ(RcptText("ALICE@LOCAL.TEST"), kOk);
}

// These service addresses pass in a local domain without an account, and the prefix is matched in
// any case; in a remote domain the same form is still refused as relay.
TEST_F(RecipientPolicyTest, ServiceAddressesPassDespiteRefusal) {
  From("x@remote.org");
  EXPECT_EQ(RcptText("avdconfirm.12345@local.test"), kOk);
  EXPECT_EQ(RcptText("LSTCONFIRM.abc@local.test"), kOk);
  EXPECT_EQ(RcptText("postmaster-antivirus@local.test"), kOk);
  EXPECT_EQ(RcptText("avdconfirm.1@elsewhere.org"), kRelayDenied);  // only for local domains

  // With all three services switched off, the same addresses are looked up as ordinary users and
  // turn out unknown.
  config().SetInt("avs/enabled", 0, false);
  config().SetInt("listd/enabled", 0, false);
  config().SetInt("avd/enabled", 0, false);
  EXPECT_EQ(RcptText("avdconfirm.12345@local.test"), kNoSuchUser);
  EXPECT_EQ(RcptText("lstconfirm.abc@local.test"), kNoSuchUser);
  EXPECT_EQ(RcptText("postmaster-antivirus@local.test"), kNoSuchUser);
}

// Both attempts are refused and counted, yet afterwards the Inbox holds exactly one notice and
// checks_.spam_tasks stays empty on this direct path.
TEST_F(RecipientPolicyTest, FullMailboxRefusesAndLeavesOneNotice) {
  AddUser(local_, "full", 0, 8);  // 8 KB: an empty mailbox plus the 10 KB margin is over it
  From("sender@remote.org");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const PolicyReply reply = Rcpt("TO:<full@local.test>");
    EXPECT_EQ(reply.text, "500 user mailbox full\r\n");
    EXPECT_TRUE(reply.counts_error);
  }
  EXPECT_EQ(InboxCount("local.test", "full"), 1);

  auto account = CUser::Open(store(), "full@local.test");
  CMBXCollection mailboxes(account->MailboxFolder(), mail_store());
  // The first item in descending imap4 order is the notice; it carries X-FMS-Quota High and is
  // addressed to the full account.
  auto notice = mailboxes.get_ItemByName("Inbox")->get_Items().get_Items(0, "sort=imap4;order=desc");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get_Field("X-FMS-Quota"), "High");
  EXPECT_EQ(notice->get_Field("To"), "full@local.test");
  EXPECT_TRUE(checks_.spam_tasks.empty());

  // The limit comes from the domain when the account has none, and a smaller domain
  // limit caps a larger account limit.
  CDomain* small = AddDomain("small.test", 0, "", 8);
  AddUser(small, "nolimit");
  AddUser(small, "big", 0, 100000);
  // nolimit takes the 8 KB domain limit, and big's 100000 KB is capped to 8 KB, so both are over
  // with the 10 KB margin. roomy in local.test has 11 KB, and 0 + 10 = 10 fits.
  EXPECT_EQ(RcptText("nolimit@small.test"), "500 user mailbox full\r\n");
  EXPECT_EQ(RcptText("big@small.test"), "500 user mailbox full\r\n");
  AddUser(local_, "roomy", 0, 11);
  EXPECT_EQ(RcptText("roomy@local.test"), kOk);
}

// team has no flag and accepts any sender. members, created with 0x20, accepts only senders in its
// list. staff, created with 0x8, refuses senders who are not logged in. The two refusals have
// different texts, and both count as errors.
TEST_F(RecipientPolicyTest, AliasAccountRules) {
  AddAlias(local_, "team", "alice@local.test\r\nbob@remote.org\r\n");
  AddAlias(local_, "members", "alice@local.test\r\nBob@Remote.org\r\n", 0x20);
  AddAlias(local_, "staff", "alice@local.test\r\n", 0x8);
  From("stranger@remote.org");
  EXPECT_EQ(RcptText("team@local.test"), kOk);
  PolicyReply reply = Rcpt("TO:<members@local.test>");
  EXPECT_EQ(reply.text, "500 sender address has no permission to send email to this user\r\n");
  EXPECT_TRUE(reply.counts_error);
  EXPECT_EQ(RcptText("staff@local.test"),
            "500 unauthorized user does not have permission to send email to this user\r\n");

  // Named senders always pass.
  CUser::Open(store(), "staff@local.test")->get_Config().Set("allowedsender", "*@remote.org");
  CUser::Open(store(), "members@local.test")->get_Config().Set("allowedsender", "stranger@remote.org");
  EXPECT_EQ(RcptText("staff@local.test"), kOk);
  EXPECT_EQ(RcptText("members@local.test"), kOk);

  ResetEnvelope(client_, envelope_);
  From("bob@remote.org");
  EXPECT_EQ(RcptText("members@local.test"), kOk);  // a member, compared without case
}

// An alias domain whose third argument names a remote address accepts any local part, and the
// envelope then no longer counts as all local.
TEST_F(RecipientPolicyTest, AliasDomainForwardingElsewhere) {
  CDomain* alias = AddDomain("fwd.test", 0x2, "target@elsewhere.org");
  alias->put_IsAlias(1);
  ASSERT_TRUE(alias->Update());
  From("x@remote.org");
  EXPECT_EQ(RcptText("anyone@fwd.test"), kOk);
  EXPECT_FALSE(envelope_.all_local);
}

// domains_.AddAlias maps old.test onto local.test, so recipients there are looked up as accounts
// of local.test.
TEST_F(RecipientPolicyTest, AliasDomainAddressLists) {
  CDomain* alias = domains_.AddAlias("old.test", "local.test");
  ASSERT_NE(alias, nullptr);
  alias->put_Flags(0x1);
  ASSERT_TRUE(alias->Update());
  From("x@remote.org");

  EXPECT_EQ(RcptText("alice@old.test"), kOk);  // no list: every address passes
  EXPECT_TRUE(envelope_.all_local);
  // The lookup through the alias still needs a real account in local.test, so nobody is unknown.
  EXPECT_EQ(RcptText("nobody@old.test"), kNoSuchUser);  // the real domain has no such user

  CPersonalConfig& settings = alias->get_Config();
  // addrlist starts with a mode line: with 1 only the listed entries pass, with 0 everything
  // except them passes. An entry may be a bare local part or an address pattern.
  settings.Set("addrlist", "1\r\nalice\r\nsales*@old.test\r\n");  // only these pass
  EXPECT_EQ(RcptText("alice@old.test"), kOk);
  // sales-eu passes the list but has no account, and bob has an account but is not listed; both
  // get the unknown-user reply.
  EXPECT_EQ(RcptText("sales-eu@old.test"), kNoSuchUser);  // passes the list, no account
  AddUser(local_, "bob");
  EXPECT_EQ(RcptText("bob@old.test"), kNoSuchUser);
  // Mode 0 also works with bare LF line ends; ALICE matches alice regardless of case and is now
  // refused, while bob passes.
  settings.Set("addrlist", "0\nALICE\n");  // these do not pass
  EXPECT_EQ(RcptText("alice@old.test"), kNoSuchUser);
  EXPECT_EQ(RcptText("bob@old.test"), kOk);
  settings.Set("addrlist", "1 alice");  // no newline: not a list
  EXPECT_EQ(RcptText("bob@old.test"), kOk);
  // A first line that is neither 1 nor 0 likewise leaves the setting unread as a list.
  settings.Set("addrlist", "x\nalice\n");
  EXPECT_EQ(RcptText("bob@old.test"), kOk);

  // An empty setting passes everything, a 1 list with no entries passes nothing, a 0 list with no
  // entries passes everything, and matching ignores case.
  EXPECT_TRUE(AliasDomainListPasses("", "a@b.c"));
  EXPECT_TRUE(AliasDomainListPasses("1\r\n*@b.c", "A@B.C"));
  EXPECT_FALSE(AliasDomainListPasses("1\r\n", "a@b.c"));
  EXPECT_TRUE(AliasDomainListPasses("0\r\n", "a@b.c"));
}

TEST_F(RecipientPolicyTest, AliasDomainOfRealDomainRules) {
  CDomain* alias = domains_.AddAlias("old.test", "local.test");
  alias->put_Flags(0x1);
  ASSERT_TRUE(alias->Update());
  AddUser(local_, "tight", 0, 8);
  AddAlias(local_, "staff", "alice@local.test\r\n", 0x8);
  From("x@remote.org");

  // Margin of 5 KB instead of 10 through the alias domain.
  EXPECT_EQ(RcptText("tight@old.test"), kOk);
  EXPECT_EQ(RcptText("tight@local.test"), "500 user mailbox full\r\n");
  EXPECT_TRUE(checks_.spam_tasks.empty());
  // Through the alias domain the staff refusal uses different wording from the direct path in
  // AliasAccountRules.
  EXPECT_EQ(RcptText("staff@old.test"),
            "500 unauthorized user has no permission to send email to this user\r\n");

  // tiny has 4 KB, so even 0 + 5 = 5 is over. This refusal through the alias domain queues one
  // clearjunk task naming the real address in local.test.
  AddUser(local_, "tiny", 0, 4);
  EXPECT_EQ(RcptText("tiny@old.test"), "500 user mailbox full\r\n");
  ASSERT_EQ(checks_.spam_tasks.size(), 1u);
  EXPECT_EQ(checks_.spam_tasks[0], "command:clearjunk\r\nuser:tiny@local.test");

  // With the alias domain's option emptied there is no target domain, and a recipient there gets
  // the no-domain refusal.
  alias->put_Option("");
  ASSERT_TRUE(alias->Update());
  EXPECT_EQ(RcptText("alice@old.test"), "500 no available local domain to forward\r\n");

  alias->put_Option("local.test");
  ASSERT_TRUE(alias->Update());
  // Once the target is restored but disabled, recipients in the alias domain get the target's
  // disabled-domain reply.
  local_->put_IsEnabled(0);
  ASSERT_TRUE(local_->Update());
  EXPECT_EQ(RcptText("alice@old.test"), "500 domain is disabled\r\n");
}

// A listed domain also takes mail for its subdomains: the stored recipient is rewritten to the
// listed domain in lower case, while raw_recipients keeps the written form.
TEST_F(RecipientPolicyTest, SubdomainMapping) {
  config().SetString("_domains_subdomain", "local.test\r\nother.test", false);
  From("x@remote.org");
  EXPECT_EQ(RcptText("Alice@Mail.Local.test"), kOk);
  ASSERT_EQ(envelope_.recipients.size(), 1u);
  EXPECT_EQ(envelope_.recipients[0].first, "alice@local.test");
  EXPECT_EQ(envelope_.raw_recipients, "Alice@Mail.Local.test,\r\n\t");

  // Mapping happens only at a dot boundary. x.y.local.test becomes local.test, notlocal.test is
  // left as is, an address already in the domain stays unchanged, and an empty list changes
  // nothing.
  EXPECT_EQ(MapSubdomain("a@x.y.local.test", "local.test"), "a@local.test");
  EXPECT_EQ(MapSubdomain("a@local.test", "local.test\r\n*"), "a@local.test");
  EXPECT_EQ(MapSubdomain("a@notlocal.test", "local.test"), "a@notlocal.test");
  EXPECT_EQ(MapSubdomain("a@x.local.test", ""), "a@x.local.test");
}

// With greylist_passes false the check refuses: 451, not counted as an error, after exactly one
// call.
TEST_F(RecipientPolicyTest, GreylistGate) {
  config().SetInt("greylist/enabled", 1, false);
  checks_.greylist_passes = false;
  From("x@remote.org");
  PolicyReply reply = Rcpt("TO:<alice@local.test>");
  EXPECT_EQ(reply.text, "451 4.7.1 Please try again later\r\n");
  EXPECT_FALSE(reply.counts_error);
  EXPECT_EQ(checks_.greylist_calls, 1);

  config().SetString("_rbls_trustedfrom", "*@remote.org", false);
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_NE(envelope_.notes.find("grey=rbls_trust_from;\r\n\t"), std::string::npos);
  config().SetString("_rbls_trustedip", "203.0.113.0/24", false);
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_NE(envelope_.notes.find("grey=rbls_trust_ip;\r\n\t"), std::string::npos);
  EXPECT_EQ(checks_.greylist_calls, 1);

  // Logged-in and relaying clients are never greylisted.
  config().SetString("_rbls_trustedip", "", false);
  config().SetString("_rbls_trustedfrom", "", false);
  client_.relay_allowed = true;
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  client_.relay_allowed = false;
  Authenticate("alice@local.test");
  From("alice@local.test");
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_EQ(checks_.greylist_calls, 1);
}

// traffic_by_user makes the traffic check report the user as over the limit. The local recipient
// and the first remote one are accepted, and the second remote one gets a 451 that is not counted
// as an error.
TEST_F(RecipientPolicyTest, UserTrafficLimit) {
  config().SetInt("traffic/enabled", 1, false);
  checks_.traffic_by_user = true;
  Authenticate("alice@local.test");
  From("alice@local.test");
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_EQ(RcptText("first@elsewhere.org"), kOk);  // nothing outside accepted before it
  const PolicyReply reply = Rcpt("TO:<second@elsewhere.org>");
  EXPECT_EQ(reply.text,
            "451 too many outgoing traffic from your user account or domain, please try it later\r\n");
  EXPECT_FALSE(reply.counts_error);
}

// One source of trust is set up per recipient: alice's safelist pattern, an EMAIL line in bob's
// contacts, an auto_safe entry written as recipient|sender, and local.test's domain contacts. Each
// accepted recipient sets envelope_.trusted and notes which source matched.
TEST_F(RecipientPolicyTest, TrustedSenders) {
  CUser::Open(store(), "alice@local.test")->get_Config().Set("safelist", "*@friends.org");
  AddUser(local_, "bob");
  CUser::Open(store(), "bob@local.test")
      ->get_Config()
      .Set("contacts", "BEGIN:VCARD\r\nEMAIL:Pal@Buddies.org\r\n");
  AddUser(local_, "carol");
  checks_.auto_safe.push_back("carol@local.test|x@auto.org");
  AddUser(local_, "dave");
  local_->get_Config().Set("contacts", "\"Partner\" <partner@corp.org>,");

  struct Case {
    const char* sender;
    const char* recipient;
    const char* note;
  };
  const Case cases[] = {
      {"f@friends.org", "alice@local.test", "rcpt=alice@local.test; trust=safelist;\r\n\t"},
      {"pal@buddies.org", "bob@local.test", "rcpt=bob@local.test; trust=contacts;\r\n\t"},
      {"x@auto.org", "carol@local.test", "rcpt=carol@local.test; trust=autosafelist;\r\n\t"},
      {"partner@corp.org", "dave@local.test", "rcpt=dave@local.test; trust=domainsafelist;\r\n\t"},
  };
  for (const Case& c : cases) {
    ResetEnvelope(client_, envelope_);
    From(c.sender);
    EXPECT_EQ(RcptText(c.recipient), kOk);
    EXPECT_TRUE(envelope_.trusted) << c.sender;
    EXPECT_NE(envelope_.notes.find(c.note), std::string::npos) << envelope_.notes;
  }

  ResetEnvelope(client_, envelope_);
  From("al@buddies.org");  // a part of a contact address is no contact
  EXPECT_EQ(RcptText("bob@local.test"), kOk);
  EXPECT_FALSE(envelope_.trusted);

  config().SetString("_avs_trustedfrom", "*@buddies.org", false);
  EXPECT_EQ(RcptText("bob@local.test"), kOk);
  EXPECT_TRUE(envelope_.trusted);
  EXPECT_NE(envelope_.notes.find("rcpt=bob@local.test; trust=avssafelist;\r\n\t"), std::string::npos);

  // Matching takes the whole address and ignores case. A longer local part or domain does not
  // match, an exact address inside a list of several does, and an empty sender never matches.
  EXPECT_TRUE(ContactsHold("a@b.c", "A@B.C"));
  EXPECT_FALSE(ContactsHold("xa@b.c", "a@b.c"));
  EXPECT_FALSE(ContactsHold("a@b.cc", "a@b.c"));
  EXPECT_TRUE(ContactsHold("xa@b.c; <a@b.c>", "a@b.c"));
  EXPECT_FALSE(ContactsHold("anything", ""));
}

// A trusted sender skips the greylist, SPF and blocklist checks altogether, even though each is
// set to refuse.
TEST_F(RecipientPolicyTest, TrustedSenderSkipsGreylistAndBlocklists) {
  CUser::Open(store(), "alice@local.test")->get_Config().Set("safelist", "*@friends.org");
  config().SetInt("greylist/enabled", 1, false);
  config().SetInt("rbls/enabled", 1, false);
  checks_.greylist_passes = false;
  checks_.rbl = RblOutcome{true, "bl.example", "rbls=yes; server=bl.example;\r\n\t"};
  From("f@friends.org");
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_EQ(checks_.greylist_calls, 0);
  EXPECT_EQ(checks_.spf_calls, 0);
  EXPECT_EQ(checks_.rbl_calls, 0);
}

TEST_F(RecipientPolicyTest, SpfNotes) {
  struct Case {
    SpfOutcome outcome;
    const char* note;
    bool pass;
  };
  // With avs/autospfmxa on, outcomes whose last field is true add r=no and auto_mx_a to the note.
  // A softfail of that kind is written as spf=none, and spf_pass follows the pass column.
  const Case cases[] = {
      {SpfOutcome{0, "pass", "+mx", false}, "spf=pass; hit=+mx;\r\n\t", true},
      {SpfOutcome{0, "pass", "mx", true}, "spf=pass; r=no; auto_mx_a; hit=mx;\r\n\t", true},
      {SpfOutcome{2, "softfail", "~all", true}, "spf=none; r=no; auto_mx_a; hit=~all;\r\n\t", false},
      {SpfOutcome{1, "fail", "-all", false}, "spf=fail; hit=-all;\r\n\t", false},
      {SpfOutcome{4, "none", "", false}, "spf=none;\r\n\t", false},
  };
  config().SetInt("avs/autospfmxa", 1, false);
  for (const Case& c : cases) {
    ResetEnvelope(client_, envelope_);
    checks_.spf = c.outcome;
    From("x@remote.org");
    EXPECT_EQ(RcptText("alice@local.test"), kOk);
    EXPECT_NE(envelope_.notes.find(c.note), std::string::npos) << envelope_.notes;
    EXPECT_EQ(envelope_.spf_pass, c.pass);
    EXPECT_TRUE(envelope_.spf_done);
  }
  // At least one of these runs made the policy set checks_.spf_fallback_asked on the checker.
  EXPECT_TRUE(checks_.spf_fallback_asked);

  // Once per transaction; nothing is written when SPF is not available.
  const int calls = checks_.spf_calls;
  AddUser(local_, "bob");
  EXPECT_EQ(RcptText("bob@local.test"), kOk);
  EXPECT_EQ(checks_.spf_calls, calls);
  ResetEnvelope(client_, envelope_);
  checks_.spf.reset();
  From("x@remote.org");
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_EQ(envelope_.notes.find("spf="), std::string::npos);
}

// For a private client neither SPF nor the blocklist is asked; the notes record spf=localip and
// rblslocalip=true instead. ResetEnvelope comes after the IP is set, so the first note carries the
// new address.
TEST_F(RecipientPolicyTest, PrivateClientsSkipSpfAndBlocklists) {
  client_.ip = "192.168.1.20";
  client_.private_client = true;
  config().SetInt("rbls/enabled", 1, false);
  checks_.rbl = RblOutcome{true, "bl.example", "rbls=yes; server=bl.example;\r\n\t"};
  ResetEnvelope(client_, envelope_);
  From("x@remote.org");
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  // The full notes show their order: the client line from the reset, the sender line from MAIL,
  // then the SPF and blocklist entries from RCPT.
  EXPECT_EQ(envelope_.notes,
            "ip=192.168.1.20; relayallowed=false;\r\n\tsender=x@remote.org;\r\n\tspf=localip;\r\n\t"
            "rblslocalip=true;\r\n\t");
  EXPECT_EQ(checks_.spf_calls, 0);
  EXPECT_EQ(checks_.rbl_calls, 0);
}

// A client with relay rights is accepted without asking SPF or the blocklist, even though both
// would refuse.
TEST_F(RecipientPolicyTest, RelayingClientIsNotChecked) {
  client_.relay_allowed = true;
  config().SetInt("rbls/enabled", 1, false);
  checks_.rbl = RblOutcome{true, "bl.example", "rbls=yes; server=bl.example;\r\n\t"};
  checks_.spf = SpfOutcome{1, "fail", "-all", false};
  From("x@remote.org");
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_EQ(checks_.spf_calls, 0);
  EXPECT_EQ(checks_.rbl_calls, 0);
}

// A listed client IP is refused with 501 naming the IP and the list server; the refusal is not
// counted as an error, and the envelope keeps the result.
TEST_F(RecipientPolicyTest, BlocklistRefusal) {
  config().SetInt("rbls/enabled", 1, false);
  checks_.rbl = RblOutcome{true, "bl.example", "rbls=yes; server=bl.example;\r\n\t"};
  From("x@remote.org");
  PolicyReply reply = Rcpt("TO:<alice@local.test>");
  EXPECT_EQ(reply.text, "501 Sender IP [203.0.113.5] refused by RBL [bl.example]\r\n");
  EXPECT_FALSE(reply.counts_error);
  EXPECT_TRUE(envelope_.rbl_checked);
  EXPECT_TRUE(envelope_.rbl_listed);
  EXPECT_EQ(envelope_.rbl_server, "bl.example");
  // The checker's own notes come before the verdict of this recipient.
  EXPECT_NE(envelope_.notes.find("rbls=yes; server=bl.example;\r\n\t"), std::string::npos);

  // Each line of _rbls_info becomes a 501- continuation line and the last becomes the final 501
  // line; the empty line is dropped. The stored result is reused for this recipient.
  config().SetString("_rbls_info", "See http://bl.example/\nfor removal\n\nthanks", false);
  EXPECT_EQ(RcptText("alice@local.test"),
            "501-Sender IP [203.0.113.5] refused by RBL [bl.example]\r\n"
            "501-See http://bl.example/\r\n501-for removal\r\n501 thanks\r\n");
  EXPECT_EQ(checks_.rbl_calls, 1);  // once per transaction

  // A recipient domain listed in _rbls_disableddomains is accepted despite the listing, and its
  // note follows the checker's own.
  config().SetString("_rbls_disableddomains", "local.test", false);
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_NE(envelope_.notes.find("rbls=yes; server=bl.example;\r\n\trblsdisableddomain=true;\r\n\t"),
            std::string::npos);

  // When the info text ends with a line break the final line is the word rbls, so "one\n" gives
  // 501-one and then 501 rbls, while "one" alone becomes the final 501 line.
  EXPECT_EQ(BlocklistReply("1.2.3.4", "s", "one\n"),
            "501-Sender IP [1.2.3.4] refused by RBL [s]\r\n501-one\r\n501 rbls\r\n");
  EXPECT_EQ(BlocklistReply("1.2.3.4", "s", "one"),
            "501-Sender IP [1.2.3.4] refused by RBL [s]\r\n501 one\r\n");
}

// A trusted IP pattern skips the blocklist and notes rbls_trust_ip without any call.
TEST_F(RecipientPolicyTest, BlocklistTrustedIp) {
  config().SetInt("rbls/enabled", 1, false);
  config().SetString("_rbls_trustedip", "203.0.113.*", false);
  checks_.rbl = RblOutcome{true, "bl.example", "rbls=yes; server=bl.example;\r\n\t"};
  From("x@remote.org");
  EXPECT_EQ(RcptText("alice@local.test"), kOk);
  EXPECT_NE(envelope_.notes.find("rbls_trust_ip=true;\r\n\t"), std::string::npos);
  EXPECT_EQ(checks_.rbl_calls, 0);
}

}  // namespace
}  // namespace fm
