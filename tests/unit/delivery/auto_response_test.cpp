/*
 * Checks the vacation-reply helpers. MayAutoRespond decides from the header, envelope sender, own
 * address and a pattern list whether a reply may go out. BuildAutoResponse builds the reply
 * message, and RecordResponse keeps a per-day list so each sender is answered once a day.
 */
#include "delivery/auto_response.h"

#include <gtest/gtest.h>

#include "mime/header_fields.h"

namespace fm {
namespace {

constexpr std::string_view kNoResponse = "*-daemon@*, daemon@*, postmaster@*, bounce@*, noreply@*";

TEST(AutoResponseTest, AnswersPeopleButNeverMachinesListsOrItself) {
  struct Case {
    const char* header;
    const char* sender;
    bool answered;
  };
  // Only the first two rows get an answer; every other row carries exactly one reason to stay
  // silent.
  const Case cases[] = {
      {"Subject: hi\r\n\r\n", "friend@example.org", true},
      {"Subject: hi\r\nAuto-Submitted: no\r\n\r\n", "friend@example.org", true},
      {"Subject: hi\r\n\r\n", "", false},
      {"Subject: hi\r\n\r\n", "anna@local.test", false},
      {"Subject: hi\r\n\r\n", "MAILER-DAEMON@example.org", false},
      {"Subject: hi\r\n\r\n", "noreply@shop.example", false},
      {"Auto-Submitted: auto-replied\r\n\r\n", "friend@example.org", false},
      {"Precedence: bulk\r\n\r\n", "friend@example.org", false},
      {"List-Id: <news.example.org>\r\n\r\n", "friend@example.org", false},
      {"X-Originating-List: team@local.test\r\n\r\n", "friend@example.org", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MayAutoRespond(c.header, c.sender, "anna@local.test", kNoResponse), c.answered)
        << c.header << " from " << c.sender;
}

TEST(AutoResponseTest, ReplyIsMarkedAutomaticAndSentFromTheNullSender) {
  const std::string original = "Subject: Plans\r\nMessage-ID: <m1@example.org>\r\n\r\n";
  // A leading "Subject:" line, ended either by a bare LF or by a CRLF blank line, sets the
  // subject. Without it the subject is "Auto: " plus the original's. Either way the text gets CRLF
  // endings.
  for (const auto& [setting, subject, text] : {
           std::tuple{"Subject: Away\nBack on Monday.\n", "Away", "Back on Monday.\r\n"},
           std::tuple{"Subject: Away\r\n\r\nBack on Monday.", "Away", "Back on Monday.\r\n"},
           std::tuple{"I am away.\n", "Auto: Plans", "I am away.\r\n"},
       }) {
    const std::string reply = BuildAutoResponse(setting, original, "friend@example.org", "anna@local.test", 0);
    std::string value;
    EXPECT_TRUE(GetHeader(reply, "X-Sender", value) && value.empty());
    EXPECT_TRUE(GetHeader(reply, "X-Rcpt-To", value) && value == "<friend@example.org>");
    EXPECT_TRUE(GetHeader(reply, "Auto-Submitted", value) && value == "auto-replied");
    EXPECT_TRUE(GetHeader(reply, "In-Reply-To", value) && value == "<m1@example.org>");
    EXPECT_TRUE(GetHeader(reply, "Subject", value) && value == subject) << value;
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + text)) << reply;
  }
}

TEST(AutoResponseTest, EachSenderIsAnsweredOnceADay) {
  std::string answered;
  // The list holds "address\tday\n" lines. An address differing only in case counts as the same
  // sender, and a newer day drops all older lines.
  EXPECT_TRUE(RecordResponse(answered, "a@example.org", 100));
  EXPECT_TRUE(RecordResponse(answered, "b@example.org", 100));
  EXPECT_FALSE(RecordResponse(answered, "A@Example.org", 100));
  EXPECT_TRUE(RecordResponse(answered, "a@example.org", 101));
  EXPECT_EQ(answered, "a@example.org\t101\n");  // yesterday's lines are dropped
}

}  // namespace
}  // namespace fm
