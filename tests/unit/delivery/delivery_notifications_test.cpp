// Which failures and deliveries are reported, to whom, and the loops reports must never start.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/personal_config.h"
#include "unit/delivery/helper_fixture.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

// Runs messages through the helper fixture and reads back what it queued in the "report"
// directory, where generated notifications land.
class DeliveryNotificationsTest : public test::HelperFixture {
 protected:
  std::vector<std::string> Reports() { return QueuedIn("report"); }

  static std::string Field(const std::string& message, std::string_view name) {
    return HeaderValue(message, name);
  }
};

// Local delivery rejects this recipient with "no such user 1.2", so a message to it fails unless
// told not to report.
constexpr const char* kUnknown = "<nobody@local.test>";

TEST_F(DeliveryNotificationsTest, FailureReportNamesTheRecipientAndHidesTheEnvelope) {
  // Anna is delivered and nobody fails. The ENVID value is xtext, and "+2B" is why the report
  // shows "QQ+id".
  Process("queuel", "0202601010000000001", "<anna@local.test>, <nobody@local.test>",
          "Message-ID: <orig@example.org>\r\nX-FMS-ENVID: RET=HDRS ENVID=QQ+2Bid\r\n");
  const std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string& report = reports[0];
  // X-Rcpt-To is the report's envelope recipient and To its visible one; here both are the
  // original sender.
  EXPECT_EQ(Field(report, "X-Rcpt-To"), "<sender@example.org>");
  EXPECT_EQ(Field(report, "To"), "<sender@example.org>");
  EXPECT_EQ(Field(report, "X-Sender"), "<>");  // a report is sent from the null sender
  EXPECT_EQ(Field(report, "From"), "\"PostMaster\" <postmaster@local.test>");
  EXPECT_EQ(Field(report, "In-Reply-To"), "<orig@example.org>");
  EXPECT_EQ(Field(report, "Subject"), "Delivery Notification (failure) for <nobody@local.test>");
  EXPECT_TRUE(Field(report, "Message-ID").ends_with("@local.test>"));
  // The text part names the failed recipient, followed by the local reason on the next line.
  EXPECT_NE(report.find("<nobody@local.test>\r\nno such user 1.2\r\n"), std::string::npos);
  // This is the delivery-status part: the per-message fields, a blank line, then the per-recipient
  // fields, ending with Status 5.0.0 for the failure.
  EXPECT_NE(
      report.find("Original-Envelope-ID: QQ+id\r\n\r\nOriginal-Recipient: rfc822;nobody@local.test\r\n"
                  "Final-Recipient: rfc822;nobody@local.test\r\nOriginal-Message-ID: <orig@example.org>\r\n"
                  "Diagnostic-Code: no such user 1.2\r\nAction: failed\r\nStatus: 5.0.0\r\n"),
      std::string::npos);
  // The original header shows in the text and in the message/rfc822 part, without the
  // fields that name every recipient.
  const std::size_t body = report.find("\r\n\r\n");
  // The second search starts one past the first hit, so it must find a distinct second copy.
  const std::size_t first = report.find("Subject: hello", body);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(report.find("Subject: hello", first + 1), std::string::npos);
  // Anna's address occurs only in the original's recipient fields, so its absence shows those
  // fields were removed. The missing "body line" shows only the header is returned.
  EXPECT_EQ(report.find("anna@local.test", body), std::string::npos);
  EXPECT_EQ(report.find("X-FMS-ENVID", body), std::string::npos);
  EXPECT_EQ(report.find("body line"), std::string::npos);
}

TEST_F(DeliveryNotificationsTest, NotifyDecidesPerRecipient) {
  struct Case {
    const char* notify;  // RCPT parameters of anna and nobody; "" for none
    bool wants_all;      // the sender's "successreport" setting
    int failures, successes;
  };
  // Without NOTIFY only failures are reported, plus a success when the sender wants all. An
  // explicit NOTIFY overrides that setting, and NEVER silences both. Keywords match without case.
  const Case cases[] = {
      {"", false, 1, 0},
      {"", true, 1, 1},
      {"NOTIFY=NEVER", true, 0, 0},
      {"notify=success", false, 0, 1},
      {"ORCPT=rfc822;x@y NOTIFY=Delay,Failure", true, 1, 0},
      {"NOTIFY=SUCCESS,FAILURE", false, 1, 1},
  };
  // The sender gets a local account so its config can carry the "successreport" setting.
  AddDomain("example.org");
  CDomain::Open(store(), "example.org")->get_Users().Add("sender", "", "", "Secret123", 1, 0, 0, 0);
  auto sender = CUser::Open(store(), "example.org", "sender");
  int stem = 0;
  for (const Case& c : cases) {
    // Reports left by the previous case are cleared, so each case counts only its own.
    for (const auto& entry : fs::directory_iterator(home() / "report")) fs::remove(entry);
    sender->get_Config().Set("successreport", c.wants_all ? "yes" : "no");
    std::string extra;
    if (*c.notify != '\0') {
      // Each recipient gets one X-FMS-NOTIFY line: the address, a semicolon, then its RCPT
      // parameters.
      extra = "X-FMS-NOTIFY: anna@local.test; " + std::string(c.notify) + "\r\n";
      extra += "X-FMS-NOTIFY: nobody@local.test; " + std::string(c.notify) + "\r\n";
    }
    // The stem changes per case, so each queued file gets its own name.
    Process("queuel", "02026010100000000" + std::to_string(10 + stem++),
            std::string("<anna@local.test>, ") + kUnknown, extra);
    int failures = 0, successes = 0;
    for (const std::string& report : Reports()) {
      const std::string subject = Field(report, "Subject");
      // The failure subject names the recipient in angle brackets, while the success subject names
      // it without them.
      if (subject == "Delivery Notification (failure) for <nobody@local.test>") ++failures;
      if (subject == "Delivery Notification (success) for anna@local.test") ++successes;
    }
    EXPECT_EQ(failures, c.failures) << c.notify << " " << c.wants_all;
    EXPECT_EQ(successes, c.successes) << c.notify << " " << c.wants_all;
  }
}

TEST_F(DeliveryNotificationsTest, MessagesThatAreNeverReportedOn) {
  // Both messages fail for the unknown recipient. One is itself a delivery report and the other
  // asks for no report, so neither produces one.
  const char* extras[] = {
      "Content-Type: multipart/report; report-type=delivery-status; boundary=x\r\n",
      "X-FMS-Delivery-Report: \"No\"\r\n",
  };
  int stem = 1;
  for (const char* extra : extras)
    Process("queuel", "020260101000000000" + std::to_string(stem++), kUnknown, extra);
  // The null sender: a report of ours, or an automatic reply.
  home().Write(
      "queuel/0202601010000000009.eml",
      "X-Sender: <>\r\nX-FMS-Auth-User: system@local.test\r\nX-Rcpt-To: <nobody@local.test>\r\n\r\nx\r\n");
  // The .out name marks the file as claimed, which is the form CSmtpHelper processes directly.
  fs::rename(home() / "queuel/0202601010000000009.eml", home() / "queuel/0202601010000000009.out");
  CSmtpHelper(home() / "queuel/0202601010000000009.out", context(), "0.0.0.0", "").Run();
  // Automatic mail gets no success report.
  context().Config().SetString("domains/default", "local.test", false);
  Process("queuel", "0202601010000000010", "<anna@local.test>",
          "Auto-Submitted: auto-replied\r\nX-FMS-NOTIFY: anna@local.test; NOTIFY=SUCCESS\r\n");
  // None of the messages above left a report.
  EXPECT_TRUE(Reports().empty());
}

TEST_F(DeliveryNotificationsTest, CopyAddressRedirectFolderAndRemoteSenders) {
  // The copy address is trimmed and added to the report's envelope recipients, but not to its To
  // field.
  context().Config().SetString("smtpsend/delivery/ccreport", " <audit@local.test> ", false);
  Process("queuel", "0202601010000000001", kUnknown);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Field(Reports()[0], "X-Rcpt-To"), "<sender@example.org>, <audit@local.test>");
  EXPECT_EQ(Field(Reports()[0], "To"), "<sender@example.org>");

  // Removes the single queued report so the next checks start from an empty directory.
  fs::remove(home() / "report" / fs::directory_iterator(home() / "report")->path().filename());
  // The redirect directory has to exist; ".keep" only creates it.
  home().Write("bounces/.keep", "");
  // A relative path sends reports into that directory under the home instead of the report queue.
  context().Config().SetString("smtpsend/delivery/redirect_report", "bounces/", false);
  Process("queuel", "0202601010000000002", kUnknown);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(QueuedIn("bounces").size(), 1u);  // the report (".keep" is no message)
  context().Config().SetString("smtpsend/delivery/redirect_report", home() / "missing", false);
  Process("queuel", "0202601010000000003", kUnknown);  // lost with a journal line, nothing else
  // The missing target directory is not created for the report.
  EXPECT_FALSE(fs::exists(home() / "missing"));
  context().Config().SetString("smtpsend/delivery/redirect_report", "", false);

  // Only senders with an account here get reports, or the authenticated user instead.
  context().Config().SetInt("smtpsend/delivery/disableremotereport", 1, false);
  // With remote reports disabled, the sender at example.org, which has no account here, gets
  // nothing.
  Process("queuel", "0202601010000000004", kUnknown);
  EXPECT_TRUE(Reports().empty());
  // An authenticated local user takes the report in place of the remote sender.
  Process("queuel", "0202601010000000005", kUnknown, "X-FMS-Auth-User: ben@local.test\r\n");
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Field(Reports()[0], "To"), "<ben@local.test>");
}

TEST_F(DeliveryNotificationsTest, ListMailReportsGoToTheListsReportAddress) {
  CDomain::Open(store(), "local.test")->get_Users().Add("news", "", "", "Secret123", 1, 0, 0, 0);
  CUser::Open(store(), "local.test", "news")->get_Config().Set("deliveryreport", " <@owner@local.test> ");
  // X-Originating-List marks this as mail of the news list, whose setting then picks the report
  // recipient.
  Process("queuel", "0202601010000000001", kUnknown, "X-Originating-List: news@local.test\r\n");
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Field(Reports()[0], "X-Rcpt-To"), "<owner@local.test>");
}

TEST_F(DeliveryNotificationsTest, BouncedConfirmationRequestDropsItsRecordOnly) {
  // This is a pending confirmation record named by stem and number, plus an unrelated file outside
  // "pending" that must stay.
  home().Write("pending/0202601010000000001.3.txt", "uidl: x\r\n");
  home().Write("victim.txt", "keep");
  const std::string report = "Content-Type: multipart/report; boundary=b\r\n";
  // The first sender names the record. The second holds a "../" path and the third only dots, and
  // neither may remove anything.
  for (const char* sender : {"avdconfirm.0202601010000000001.3@local.test", "avdconfirm.../victim@local.test",
                             "avdconfirm..@local.test"}) {
    // A multipart/report addressed to the confirmation sender counts as a bounce of that request.
    home().Write("queuel/0202601010000000002.out", std::string("X-Sender: <") + sender +
                                                       ">\r\nX-Rcpt-To: <nobody@local.test>\r\n" + report +
                                                       "\r\nx\r\n");
    CSmtpHelper(home() / "queuel/0202601010000000002.out", context(), "0.0.0.0", "").Run();
  }
  // The record is gone, the outside file remains, and the bounce itself produced no report.
  EXPECT_FALSE(fs::exists(home() / "pending/0202601010000000001.3.txt"));
  EXPECT_TRUE(fs::exists(home() / "victim.txt"));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(DeliveryNotificationsTest, ReportsToRemoteAutomaticAddressesAreDropped) {
  std::vector<std::string> delayed;
  // The report to the remote postmaster is dropped rather than failed or delayed, while someone@
  // waits in delay like other remote mail.
  const auto failures =
      Process("queue", "0202601010000000001", "<postmaster@remote.example>, <someone@remote.example>",
              "Content-Type: multipart/report; boundary=b\r\n", &delayed);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(delayed, std::vector<std::string>{"someone@remote.example"});
  // Automatic replies to noreply and mailer-daemon addresses are dropped as well, leaving nothing
  // delayed.
  Process("queue", "0202601010000000002", "<noreply@remote.example>, <mailer-daemon@remote.example>",
          "Auto-Submitted: auto-replied\r\n", &delayed);
  EXPECT_TRUE(delayed.empty());
  // Ordinary mail to those addresses goes out as usual.
  Process("queue", "0202601010000000003", "<postmaster@remote.example>", "", &delayed);
  // Plain mail to the same postmaster is delayed as usual, so the drop depends on the message
  // being a report or automatic.
  EXPECT_EQ(delayed, std::vector<std::string>{"postmaster@remote.example"});
}

}  // namespace
}  // namespace fm
