/*
 * Drives the delivery helper end to end over a fixture store with the domain local.test. Each test
 * queues a message, claims it and runs the helper, then inspects the failures it reports, what
 * reached mailboxes and what was written to other queue folders. Cases cover local storage,
 * duplicate suppression, per-recipient errors, aliases and catch-alls, remote deferral and expiry,
 * filter rules, forwarding, footers and loops. DrainQueues replays everything a run requeues, so
 * tests of chains and loops can check that they settle.
 */
#include "delivery/smtp_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/queue_folders.h"
#include "delivery/remote_claim.h"
#include "mime/header_fields.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/message_names.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/personal_config.h"
#include "store/user.h"
#include "store/user_collection.h"
#include "unit/delivery/helper_fixture.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

class SmtpHelperTest : public test::HelperFixture {};

TEST_F(SmtpHelperTest, StoresForEachLocalRecipientAndRemovesTheClaimedFile) {
  // The second address differs only in case and still lands in ben's mailbox. The empty queuel
  // afterwards shows the claimed file is deleted once every recipient is handled.
  const auto failures = Process("queuel", "0202601010000000001", "<anna@local.test>, <Ben@LOCAL.test>");
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(Stored("anna").size(), 1u);
  EXPECT_NE(Stored("anna")[0].find("body line"), std::string::npos);
  EXPECT_EQ(Stored("ben").size(), 1u);
  EXPECT_TRUE(QueuedIn("queuel").empty());
}

TEST_F(SmtpHelperTest, QueueFileProcessedAgainAfterACrashIsStoredOnce) {
  EXPECT_TRUE(Process("queuel", "0202601010000000001", "<anna@local.test>").empty());
  // Replays the same queue name after a partial run: anna already has it and is reported, while
  // ben, new in the list, is still stored.
  const auto again = Process("queuel", "0202601010000000001", "<anna@local.test>, <ben@local.test>");
  EXPECT_EQ(again, (std::vector<std::pair<std::string, std::string>>{
                       {"anna@local.test", "same message has existed in the mailbox"}}));
  EXPECT_EQ(Stored("anna").size(), 1u);
  EXPECT_EQ(Stored("ben").size(), 1u);
}

TEST_F(SmtpHelperTest, ReprocessedMessageIsNotStoredTwice) {
  const std::string id = "Message-ID: <once@example.org>\r\n";
  Process("queuel", "0202601010000000001", "<anna@local.test>", id);
  // A second queue file with the same Message-ID is skipped for the same mailbox. Setting
  // noduplicated to 0 turns that off, so the third copy is stored.
  Process("queuel", "0202601010000000002", "<anna@local.test>", id);
  EXPECT_EQ(Stored("anna").size(), 1u);
  context().Config().SetInt("smtpsend/delivery/noduplicated", 0, false);
  Process("queuel", "0202601010000000003", "<anna@local.test>", id);
  EXPECT_EQ(Stored("anna").size(), 2u);
}

TEST_F(SmtpHelperTest, FailingRecipientsAreReportedWithoutStoppingTheOthers) {
  AddUser("full", 1);
  auto disabled = CUser::Open(store(), "local.test", "ben");
  disabled->put_IsEnabled(0);
  disabled->Update();
  const std::string big(3000, 'x');
  // The padding makes the message big enough to exceed full's storage. Each bad recipient only
  // adds a failure pair, and anna after them is still stored. The comparison is exact, so the
  // order of the reasons is part of what is checked.
  const auto failures = Process("queuel", "0202601010000000001",
                                "<nobody@local.test>, <ben@local.test>, <full@local.test>, <not-an-address>, "
                                "<anna@local.test>",
                                "X-Padding: " + big + "\r\n");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"nobody@local.test", "no such user 1.2"},
      {"not-an-address", "invalid recipient"},
      {"ben@local.test", "User is disabled"},
      {"full@local.test", "insufficient storage"},
  };
  EXPECT_EQ(failures, expected);
  EXPECT_EQ(Stored("anna").size(), 1u);
  // The owner of the full mailbox hears of it once.
  const std::vector<std::string> notices = Stored("full");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Sender: sender@example.org"), std::string::npos);
  // A second oversized message to the same full mailbox adds no second notice.
  Process("queuel", "0202601010000000002", "<full@local.test>", "X-Padding: " + big + "\r\n");
  EXPECT_EQ(Stored("full").size(), 1u);
}

TEST_F(SmtpHelperTest, CatchAllAndAliasDomainsRequeueForTheRealAddress) {
  {
    auto domain = CDomain::Open(store(), "local.test");
    domain->put_Option("anna@local.test");
    domain->Update();
  }
  CDomainCollection(store()).AddAlias("alias.test", "local.test");
  {
    auto alias = CDomain::Open(store(), "alias.test");
    alias->put_Flags(0x1);  // same users as the real domain
    alias->Update();
  }
  // Neither recipient is stored directly; each comes back as a new queue file addressed to the
  // real mailbox. It has a forwarding trace line first and an X-ORCPT field.
  EXPECT_TRUE(Process("queuel", "0202601010000000001", "<stranger@local.test>, <ben@alias.test>").empty());
  const std::vector<std::string> requeued = Requeued();
  ASSERT_EQ(requeued.size(), 2u);
  std::vector<std::string> targets = {RecipientsOf(requeued[0]), RecipientsOf(requeued[1])};
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"<anna@local.test>", "<ben@local.test>"}));
  for (const std::string& message : requeued) {
    EXPECT_EQ(message.find("Received: from SMTPD-FWD by <"), 0u);
    EXPECT_NE(message.find("X-ORCPT: "), std::string::npos);
  }
}

TEST_F(SmtpHelperTest, AliasMembersGoOutInBatchesOfFifty) {
  std::string members;
  for (int i = 0; i < 120; ++i) members.append("m").append(std::to_string(i)).append("@remote.example\r\n");
  CDomain::Open(store(), "local.test")->get_Users().AddAlias("team", members, 1, 0);
  // 120 members split 50, 50 and 20. The first batch goes to queuea1 and the rest to queuea, and
  // each copy names the list it came from.
  EXPECT_TRUE(Process("queuel", "0202601010000000001", "<team@local.test>").empty());
  const std::vector<std::string> first = QueuedIn("queuea1");
  const std::vector<std::string> rest = QueuedIn("queuea");
  ASSERT_EQ(first.size(), 1u);  // members 1-50
  ASSERT_EQ(rest.size(), 2u);   // 51-100 and the last 20
  EXPECT_EQ(SplitRecipientList(RecipientsOf(first[0])).size(), 50u);
  std::string list;
  GetHeader(first[0], "X-Originating-List", list);
  EXPECT_EQ(list, "team@local.test");
}

TEST_F(SmtpHelperTest, RemoteRecipientsWaitInDelay) {
  std::vector<std::string> delayed;
  // The general folder "queue" stores local recipients at once and hands remote ones back through
  // the last argument. Each remote recipient is also left as a copy in "delay".
  EXPECT_TRUE(Process("queue", "0202601010000000001", "<x@remote.example>, <anna@local.test>", "", &delayed).empty());
  EXPECT_EQ(delayed, std::vector<std::string>{"x@remote.example"});
  const std::vector<std::string> waiting = QueuedIn("delay");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(RecipientsOf(waiting[0]), "<x@remote.example>");
  // No trace line: it would make the copy look younger at every retry, so it never expired.
  EXPECT_EQ(waiting[0].find("SMTPD-FWD"), std::string::npos);
  EXPECT_EQ(Stored("anna").size(), 1u);
}

// Without Date and Received the age comes from the queue name and the file's time (the
// later of the two), and the copy left in "delay" carries it as a Date field so that later
// retries expire too.
TEST_F(SmtpHelperTest, UndatedMessageExpiresByItsQueueNameOrFileTime) {
  context().Config().SetInt("smtpsend/delivery/expiration", 3600, false);
  struct Case {
    std::string stem;
    std::chrono::seconds age;
    bool expired;
  };
  // The first two rows share a name form and differ only in file age: the later of name and file
  // time wins, so the fresh file survives. UniqueStem gives a new name that outweighs an old file
  // time. A name that is not a queue name goes by file time alone.
  for (const Case& c : {Case{"0202001010000000001", std::chrono::hours(5), true},
                        Case{"0202001010000000002", std::chrono::seconds(0), false},
                        Case{UniqueStem(1), std::chrono::hours(5), false},
                        Case{"dropped-by-an-application", std::chrono::hours(5), true},
                        Case{"dropped-by-an-application", std::chrono::seconds(0), false}}) {
    SCOPED_TRACE(c.stem);
    // Empties "delay" so the helper sees only this row's file and the count below is not confused
    // by the last row's copy.
    for (const auto& entry : fs::directory_iterator(home() / "delay")) fs::remove(entry.path());
    Queue("delay", c.stem, "<x@remote.example>", c.age, "", true);
    const fs::path delay = home() / "delay";
    const fs::path claimed = delay / (c.stem + ".out");
    // Renaming to .out is how a file is claimed before the helper runs.
    fs::rename(delay / (c.stem + ".eml"), claimed);
    {
      CSmtpHelper helper(claimed.string(), context(), "0.0.0.0", "");
      helper.Run();
      EXPECT_EQ(helper.Failures().size(), c.expired ? 1u : 0u);
    }
    const std::vector<std::string> waiting = QueuedIn("delay");
    ASSERT_EQ(waiting.size(), c.expired ? 0u : 1u);
    if (c.expired) continue;
    // The copy's own name and file time are new; its Date field still tells its age.
    const std::string header = waiting[0].substr(0, waiting[0].find("\r\n\r\n") + 2);
    // Requires a Date field from the last minute, showing the copy was given a date instead of
    // staying undated.
    EXPECT_GT(SentDateOf(header, true), time(nullptr) - 60);
  }
}

TEST_F(SmtpHelperTest, RuleOutcomesAtEveryScope) {
  // Rules at three scopes: global delete and copy, a domain bounce on incoming mail, and a user
  // move and hold. Each message below is shaped to trigger exactly one of them.
  CPersonalConfig(home() / "config").Set("Globalfilters",
                                         "filtername: drop\ncondition: subject is \"drop me\"\nactiontype: delete\n\n"
                                         "filtername: audit\ncondition: subject is \"audit\"\nactiontype: copy\n"
                                         "actionvalue: <ben@local.test>\n");
  CDomain::Open(store(), "local.test")
      ->get_Config()
      .Set("infilters", "filtername: no-spam\ncondition: header \"X-Spam\" is \"yes\"\nactiontype: bounce\n");
  CUser::Open(store(), "local.test", "anna")
      ->get_Config()
      .Set("filters", "filtername: news\ncondition: from contains \"news@\"\nactiontype: move\nactionvalue: Junk\n\n"
                      "filtername: boss\ncondition: from contains \"boss@\"\nactiontype: hold\n"
                      "actionvalue: ben@local.test\n");

  Process("queuel", "0202601010000000001", "<anna@local.test>", "Subject: drop me\r\n");
  EXPECT_TRUE(Stored("anna").empty());

  const auto bounced = Process("queuel", "0202601010000000002", "<anna@local.test>", "X-Spam: yes\r\n");
  // A bounce turns into a failure naming its scope and rule.
  EXPECT_EQ(bounced, (std::vector<std::pair<std::string, std::string>>{{"anna@local.test", "bounced by IN:no-spam"}}));

  Process("queuel", "0202601010000000003", "<anna@local.test>", "From: news@shop.example\r\n");
  EXPECT_EQ(Stored("anna", kJunkName).size(), 1u);
  EXPECT_TRUE(Stored("anna").empty());

  // The audit rule copies but still stores anna's own message. The held one is not stored.
  Process("queuel", "0202601010000000004", "<anna@local.test>", "Subject: audit\r\n");
  EXPECT_EQ(Stored("anna").size(), 1u);
  Process("queuel", "0202601010000000005", "<anna@local.test>", "From: boss@local.test\r\n");
  EXPECT_EQ(Stored("anna").size(), 1u);  // held, not stored

  // The audit copy and the held message wait for ben; the copy carries the global trace
  // line, so processing it stores it without copying it again.
  const std::vector<std::string> waiting = Requeued();
  ASSERT_EQ(waiting.size(), 2u);
  std::string audit_copy;
  for (const std::string& message : waiting) {
    std::string status;
    if (!GetHeader(message, "X-Approve-Status", status)) audit_copy = message;
    EXPECT_NE(message.find("(GLOBAL); "), std::string::npos);
  }
  ASSERT_FALSE(audit_copy.empty());
  // Clears all 14 general reception folders so the replayed audit copy is the only file there.
  for (int sequence = 0; sequence < 14; ++sequence)
    for (const auto& entry : fs::directory_iterator(home() / ReceptionFolder(false, sequence))) fs::remove(entry);
  home().Write("queue/0202601010000000006.eml", audit_copy);
  fs::rename(home() / "queue/0202601010000000006.eml", home() / "queue/0202601010000000006.out");
  // Reprocessing the copy stores it for ben without queueing another audit copy, because its
  // global trace line is already present.
  CSmtpHelper(home() / "queue/0202601010000000006.out", context(), "0.0.0.0", "").Run();
  EXPECT_EQ(Stored("ben").size(), 1u);
  EXPECT_TRUE(QueuedIn("queue").empty());
}

TEST_F(SmtpHelperTest, PersonalForwardingAndAutoResponse) {
  auto anna = CUser::Open(store(), "local.test", "anna");
  // anna forwards to herself and a remote address, so she keeps a copy. ben forwards only to anna,
  // so nothing stays with him.
  anna->get_Config().Set("forward", "anna@local.test, <far@remote.example>");
  anna->get_Config().Set("response", "Subject: Away\nBack soon.\n");
  auto ben = CUser::Open(store(), "local.test", "ben");
  ben->get_Config().Set("forward", "anna@local.test");

  Process("queuel", "0202601010000000001", "<anna@local.test>, <ben@local.test>");
  Process("queuel", "0202601010000000002", "<anna@local.test>");
  EXPECT_EQ(Stored("anna").size(), 2u);  // anna keeps copies; ben forwards all
  EXPECT_TRUE(Stored("ben").empty());
  std::vector<std::string> forwarded;
  for (const std::string& message : Requeued()) forwarded.push_back(RecipientsOf(message));
  std::sort(forwarded.begin(), forwarded.end());
  // ben's forward gives one anna entry, and anna's two messages give two far entries. Requeued
  // forwards carry bare addresses, unlike the bracketed reply address.
  EXPECT_EQ(forwarded, (std::vector<std::string>{"anna@local.test", "far@remote.example", "far@remote.example"}));
  const std::vector<std::string> replies = QueuedIn("report");
  ASSERT_EQ(replies.size(), 1u);  // one a day per sender
  EXPECT_EQ(RecipientsOf(replies[0]), "<sender@example.org>");
}

// Runs delivery over everything queued until nothing is left, at most `rounds` times.
// Returns the rounds it took.
int DrainQueues(SmtpHelperTest& test, int rounds);

TEST_F(SmtpHelperTest, HostileRecipientsFailWithoutTouchingFilesOutsideTheStore) {
  context().Config().SetInt("smtpsend/delivery/disablereport", 1, false);  // one report per recipient
  std::string many;
  for (int i = 0; i < 10000; ++i) many.append("<n").append(std::to_string(i)).append("@local.test>,");
  // Path-like local parts and domain parts must only fail, never reach the file system. With 10000
  // more recipients, 10003 failures are expected, one per recipient.
  const auto failures = Process("queuel", "0202601010000000001",
                                "<../../escape@local.test>, <a/b@local.test>, <x@../../tmp>, " + many);
  EXPECT_EQ(failures.size(), 10003u);
  for (const char* place : {"../escape", "../../escape", "data/escape", "escape", "data/local.test/user/escape"})
    EXPECT_FALSE(fs::exists(home() / place)) << place;
  std::vector<std::string> domains;
  // No folder other than local.test may appear under data, for example one named after the hostile
  // domain part.
  for (const auto& entry : fs::directory_iterator(home() / "data"))
    if (entry.is_directory()) domains.push_back(entry.path().filename().string());
  EXPECT_EQ(domains, std::vector<std::string>{"local.test"});
}

TEST_F(SmtpHelperTest, AliasAndCatchAllLoopsEndByThemselves) {
  auto local = CDomain::Open(store(), "local.test");
  CUserCollection& collection = local->get_Users();
  // self lists itself, ping and pong list each other, and the catch-all points to no user. Every
  // chain must stop by itself while anna and ben still get one copy each.
  collection.AddAlias("self", "self@local.test\r\nanna@local.test\r\n", 1, 0);
  collection.AddAlias("ping", "pong@local.test\r\n", 1, 0);
  collection.AddAlias("pong", "ping@local.test\r\nben@local.test\r\n", 1, 0);
  local->put_Option("nobody-here@local.test");  // a catch-all that does not exist
  local->Update();
  const auto failures =
      Process("queuel", "0202601010000000001", "<self@local.test>, <ping@local.test>, <stranger@local.test>");
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{{"stranger@local.test", "no such user 1.2"}}));
  // Fewer than 50 rounds means a round found no queued file, so the loops died out.
  EXPECT_LT(DrainQueues(*this, 50), 50);
  EXPECT_EQ(Stored("anna").size(), 1u);
  EXPECT_EQ(Stored("ben").size(), 1u);
}

TEST_F(SmtpHelperTest, FootersOfTheSendersAndTheRecipientsDomain) {
  auto anna = CUser::Open(store(), "local.test", "anna");
  anna->put_FirstName("Anna");
  anna->put_LastName("Berg");
  anna->Update();
  anna->get_Config().Set("preferences", "department: Sales\r\nphone: +46 8 123\r\n");
  auto local = CDomain::Open(store(), "local.test");
  // The placeholders are filled from the sending user named in X-FMS-Auth-User: first and last
  // name from the account and department and phone from its preferences. The inbound footer comes
  // after that signature for a local recipient.
  local->get_Config().Set("stextfooter", "-- \n{$sig_firstname} {$sig_lastname}, {$sig_department}, {$sig_phone}");
  local->get_Config().Set("inboundtextfooter", "[scanned]");

  Process("queuel", "0202601010000000001", "<ben@local.test>, <far@remote.example>",
          "X-FMS-Auth-User: anna@local.test\r\n");
  const std::vector<std::string> stored = Stored("ben");
  ASSERT_EQ(stored.size(), 1u);
  const std::size_t signature = stored[0].find("-- \r\nAnna Berg, Sales, +46 8 123");
  ASSERT_NE(signature, std::string::npos) << stored[0];
  EXPECT_NE(stored[0].find("[scanned]", signature), std::string::npos);
  EXPECT_NE(stored[0].find("X-FMS-DOMAIN-FOOTER: yes"), std::string::npos);

  // The copy waiting in "delay" has the sender's footer once, and keeps it once on retry.
  const std::vector<std::string> waiting = QueuedIn("delay");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(waiting[0].find("Anna Berg"), std::string::npos);
  EXPECT_EQ(waiting[0].find("[scanned]"), std::string::npos);
  // Keeps the body of the remote copy, which has only the sender's footer, to compare after one
  // more delivery attempt.
  const std::string body = waiting[0].substr(waiting[0].find("\r\n\r\n"));
  fs::remove_all(home() / "delay");
  home().Write("delay/0202601010000000002.out", waiting[0]);
  CSmtpHelper(home() / "delay/0202601010000000002.out", context(), "0.0.0.0", "").Run();
  const std::vector<std::string> retried = QueuedIn("delay");
  ASSERT_EQ(retried.size(), 1u);
  // The retry must leave the body byte for byte, so a footer is not appended again on each
  // attempt.
  EXPECT_EQ(retried[0].substr(retried[0].find("\r\n\r\n")), body);
}

TEST_F(SmtpHelperTest, LoopingMessageFailsEveryRecipientAndIsReported) {
  context().Config().SetString("smtpsend/domain", "mx.local.test", false);
  std::string trace;
  // 31 Received lines naming the server's own domain are treated as a loop. Every recipient fails,
  // nothing is stored or deferred, and the sender gets one report per recipient.
  for (int i = 0; i < 31; ++i) trace += "Received: from a by mx.local.test; date\r\n";
  const auto failures = Process("queuel", "0202601010000000001", "<anna@local.test>, <far@remote.example>", trace);
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{{"anna@local.test", "mail loop detected"},
                                                                        {"far@remote.example", "mail loop detected"}}));
  EXPECT_TRUE(Stored("anna").empty());
  EXPECT_TRUE(QueuedIn("queuel").empty());
  EXPECT_TRUE(QueuedIn("delay").empty());
  const std::vector<std::string> reports = QueuedIn("report");
  ASSERT_EQ(reports.size(), 2u);
  for (const std::string& report : reports) {
    EXPECT_EQ(RecipientsOf(report), "<sender@example.org>");
    EXPECT_NE(report.find("mail loop detected"), std::string::npos);
  }
}

// Two accounts forwarding to each other: the message comes back to its first recipient.
// Kept copies mean it arrived; without them it reached nobody and the sender is told.
TEST_F(SmtpHelperTest, ForwardingLoopBetweenTwoAccounts) {
  struct Case {
    const char* anna_forward;
    const char* ben_forward;
    std::size_t anna_stored, ben_stored, reports;
  };
  // In the first row the message only bounces between anna and ben, so the sender is told of the
  // loop. In the second row each keeps a copy, so each is stored once and no loop report is sent.
  for (const Case& c : {Case{"ben@local.test", "anna@local.test", 0, 0, 1},
                        Case{"anna@local.test, ben@local.test", "ben@local.test, anna@local.test", 1, 1, 0}}) {
    SCOPED_TRACE(c.anna_forward);
    // Clears reports and queued files and empties both inboxes, so the second row starts from the
    // same state as the first.
    for (const char* folder : {"report", "queuel"})
      for (const auto& entry : fs::directory_iterator(home() / folder)) fs::remove(entry.path());
    for (const char* name : {"anna", "ben"}) {
      auto account = CUser::Open(store(), "local.test", name);
      account->get_Config().Set("forward", name == std::string("anna") ? c.anna_forward : c.ben_forward);
      CMBXCollection mailboxes(account->MailboxFolder(), *context().MailStore());
      mailboxes.get_ItemByName(kInboxName)->get_Items().RemoveAll();
    }
    Process("queuel", "0202601010000000001", "<anna@local.test>");
    EXPECT_LT(DrainQueues(*this, 10), 10);
    EXPECT_EQ(Stored("anna").size(), c.anna_stored);
    EXPECT_EQ(Stored("ben").size(), c.ben_stored);
    const std::vector<std::string> reports = QueuedIn("report");
    ASSERT_EQ(reports.size(), c.reports);
    for (const std::string& report : reports) {
      EXPECT_EQ(RecipientsOf(report), "<sender@example.org>");
      EXPECT_NE(report.find("mail loop detected"), std::string::npos);
      EXPECT_NE(report.find("anna@local.test"), std::string::npos);
    }
  }
}

// Each round scans the top folders whose names start with "q", claims each .eml by renaming it to
// .out, and runs the helper on it. "delay" and "report" are skipped, so deferred and reply copies
// are never replayed. A round that finds nothing returns its index, so a result below `rounds`
// means the queues emptied. Files written during a scan may appear in the same round or the next,
// since directory_iterator need not show entries added after it starts.
int DrainQueues(SmtpHelperTest& test, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    bool found = false;
    for (const auto& folder : fs::directory_iterator(test.home().path())) {
      if (!folder.is_directory() || !folder.path().filename().string().starts_with("q")) continue;
      for (const auto& entry : fs::directory_iterator(folder.path())) {
        if (entry.path().extension() != ".eml") continue;
        found = true;
        fs::path claimed = entry.path();
        claimed.replace_extension(".out");
        fs::rename(entry.path(), claimed);
        CSmtpHelper(claimed.string(), test.context(), "0.0.0.0", "").Run();
      }
    }
    if (!found) return round;
  }
  return rounds;
}

}  // namespace
}  // namespace fm
