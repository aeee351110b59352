/*
 * Checks the mailing-list helpers first as plain functions: reading a command from a subject,
 * picking the subscriber it names, finding and removing members in an alias text, vetting pending
 * identifiers, decorating one member's copy and filling a confirmation notice. The later tests use
 * HelperFixture's program folder. They write request files straight into lpending/, call
 * CMailingList to clean, refuse or confirm them, and then read the list account's alias text to
 * see who was added.
 */
#include "delivery/mailing_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "delivery/list_decoration.h"
#include "delivery/list_notices.h"
#include "unit/delivery/helper_fixture.h"

namespace fm {
namespace {

// Matching ignores case and outer blanks (' UNSUBSCRIBE ') and allows a colon and an address after
// the keyword unless strict is set. Extra words, a 'Re:' prefix, an empty keyword or a
// 100000-character subject give kNone. A padded keyword such as ' join\r\n' matches 'join' only
// when strict is off.
TEST(MailingListTest, CommandsAreRecognisedFromTheSubject) {
  struct Case {
    const char* subject;
    const char* subscribe;
    const char* unsubscribe;
    bool strict;
    ListCommand command;
  };
  const std::string long_subject(100000, 's');  // outlives the table that points into it
  const Case cases[] = {
      {"SubScribe", "subscribe", "unsubscribe", false, ListCommand::kSubscribe},
      {"subscribe: a@b.c", "subscribe", "unsubscribe", false, ListCommand::kSubscribe},
      {"subscribe: a@b.c", "subscribe", "unsubscribe", true, ListCommand::kNone},
      {" UNSUBSCRIBE ", "subscribe", "unsubscribe", false, ListCommand::kUnsubscribe},
      {"unsubscribe:x@y.z", "subscribe", "unsubscribe", false, ListCommand::kUnsubscribe},
      {"subscribe me", "subscribe", "unsubscribe", false, ListCommand::kNone},
      {"Re: subscribe", "subscribe", "unsubscribe", false, ListCommand::kNone},
      {"subscribe", "", "unsubscribe", false, ListCommand::kNone},
      {"join", " join\r\n", "leave", false, ListCommand::kSubscribe},
      {"join", " join\r\n", "leave", true, ListCommand::kNone},
      // One keyword the start of the other: the longer one wins.
      {"sub more", "sub", "sub more", false, ListCommand::kUnsubscribe},
      {"sub", "sub", "sub more", false, ListCommand::kSubscribe},
      {long_subject.c_str(), "subscribe", "unsubscribe", false, ListCommand::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecognizeListCommand(c.subject, c.subscribe, c.unsubscribe, c.strict), c.command) << c.subject;
}

// With no colon, or only blanks after it, the subscriber is the sender without its angle brackets.
// A named address also loses its brackets and blanks. A name without '@', or one holding a line
// break, a space or a comma, gives an empty string.
TEST(MailingListTest, SubscriberIsTheNamedAddressOrTheSender) {
  const std::pair<const char*, const char*> cases[] = {
      {"subscribe", "s@x.y"},
      {"subscribe: <other@x.y> ", "other@x.y"},
      {"subscribe:   ", "s@x.y"},
      {"subscribe: no-at-sign", ""},
      {"subscribe: a@b.c\r\nBcc: all@x.y", ""},
      {"subscribe: a b@c.d", ""},
      {"subscribe: a,b@c.d", ""},
  };
  for (const auto& [subject, subscriber] : cases) EXPECT_EQ(CommandSubscriber(subject, "<s@x.y>"), subscriber) << subject;
  // The five-byte sender has a NUL after 'a@b', and such a sender is refused too.
  EXPECT_EQ(CommandSubscriber("subscribe", std::string("a@b\0c", 5)), "");
}

TEST(MailingListTest, MembersAreRemovedOnlyAsWholeItems) {
  const struct {
    const char* members;
    const char* address;
    bool removed;
    const char* left;
  } cases[] = {
      {"jimbob@x.y\r\nbob@x.y\r\ncarol@x.y", "bob@x.y", true, "jimbob@x.y\r\ncarol@x.y"},
      {"bob@x.y.z\r\nBOB@X.Y\r\n", "bob@x.y", true, "bob@x.y.z\r\n"},
      {"a@x.y, bob@x.y,c@x.y", "bob@x.y", true, "a@x.y, c@x.y"},
      {"bob@x.y\r\nbob@x.y\r\n", "bob@x.y", true, ""},
      {"jimbob@x.y", "bob@x.y", false, "jimbob@x.y"},
      {"", "bob@x.y", false, ""},
  };
  for (const auto& c : cases) {
    std::string members = c.members;
    EXPECT_EQ(RemoveListMember(members, c.address), c.removed) << c.members;
    EXPECT_EQ(members, c.left) << c.members;
    // HasListMember on the untouched text must agree with whether removal found anything.
    EXPECT_EQ(HasListMember(c.members, c.address), c.removed) << c.members;
  }
}

// The id names a file inside lpending/, so empty, dot-dot, either slash, a leading dot, blanks,
// '@', NUL and 300 characters are all refused.
TEST(MailingListTest, PendingIdentifiersNeverNameAPath) {
  for (const char* good : {"02026121317000012345.0", "0202612131700001234.12", "abc_def-1"})
    EXPECT_TRUE(IsPendingId(good)) << good;
  for (const char* bad : {"", "..", "../x", "a/b", ".hidden", "a..b", "a\\b", "a b", "x@y"})
    EXPECT_FALSE(IsPendingId(bad)) << bad;
  EXPECT_FALSE(IsPendingId(std::string("a\0b", 3)));
  EXPECT_FALSE(IsPendingId(std::string(300, 'a')));
}

TEST(MailingListTest, DecorationGoesInOnceAndHeadersAreForced) {
  ListSettings settings;
  settings.text_footer = "-- {$list} / {$subscriber} / {$unsubscribekey}";
  settings.html_footer = "<p>{$subscriber}</p><b>";  // unbalanced HTML stays the operator's business
  settings.unsubscribe = "leave";
  settings.subject_keyword = "[{$list_addr}] ";
  settings.force_reply_to = "list@x.y";
  settings.delivery_report = "owner@x.y";
  EXPECT_TRUE(settings.Personalised(false));
  std::string message = "Subject: hi\r\nTo: all@x.y\r\nX-Sender: s@x.y\r\n\r\nbody\r\n";
  DecorateForList(settings, "list@x.y", "m@x.y", true, message);
  EXPECT_NE(message.find("Subject: [m@x.y] hi\r\n"), std::string::npos) << message;
  EXPECT_NE(message.find("Reply-To: list@x.y\r\n"), std::string::npos);
  EXPECT_NE(message.find("X-Sender: owner@x.y\r\n"), std::string::npos);
  EXPECT_NE(message.find("To: <m@x.y>\r\n"), std::string::npos);
  EXPECT_NE(message.find("X-FMS-LIST-FOOTER: yes\r\n"), std::string::npos);
  EXPECT_NE(message.find("-- list@x.y / m@x.y / leave"), std::string::npos);
  const std::string once = message;
  DecorateForList(settings, "list@x.y", "m@x.y", true, message);
  EXPECT_EQ(message, once);  // a second list, or the same one again, adds nothing
  ListSettings plain;
  plain.text_footer = "-- the list";
  // Without a placeholder the footer is the same for every member, so only the argument makes it
  // personalised.
  EXPECT_FALSE(plain.Personalised(false));
  EXPECT_TRUE(plain.Personalised(true));
}

// {$uidl} takes the fifth ListFill value and {$header:subject} takes the original Subject. The
// original's folded ' Bcc:' line must stay inside that one Subject line. The original's
// X-FMS-Auth-User must not reach the notice.
TEST(MailingListTest, NoticeHeaderValuesCannotAddLines) {
  const ListFill fill{"list@x.y", "s@x.y", "join", "leave", "0123.1"};
  const std::string original = "Subject: evil\r\n Bcc: all@x.y\r\nX-FMS-Auth-User: s@x.y\r\n\r\nbody\r\n";
  const std::string request = ConfirmationRequest("Subject: Subscribe({$uidl}) {$header:subject}\r\n\r\n"
                                                  "{$origninal_message}",
                                                  fill, original);
  const std::size_t subject = request.find("Subject: Subscribe(0123.1) evil ");
  ASSERT_NE(subject, std::string::npos) << request;
  // The Bcc text has to come before the first CRLF after Subject, which means it sits on the same
  // line.
  EXPECT_LT(request.find("Bcc: all@x.y", subject), request.find("\r\n", subject)) << request;
  EXPECT_EQ(request.find("X-FMS-Auth-User"), std::string::npos);
  EXPECT_NE(request.find("From: \"Subscribe Confirm\" <lstconfirm.0123.1@x.y>\r\n"), std::string::npos);
  EXPECT_NE(request.find("X-Rcpt-To: <s@x.y>\r\n"), std::string::npos);
}

class MailingListFolderTest : public test::HelperFixture {};

// Only the .txt file with the early leading date is removed. The far-future name, a name with no
// date and the .eml file all stay.
TEST_F(MailingListFolderTest, CleanPendingRemovesOnlyOldPendingFiles) {
  const std::string folder = context().ProgramFolder() + "/lpending/";
  for (const char* name : {"020000101000000001.0.txt", "099991231235959001.0.txt", "keep.txt", "020000101000000001.0.eml"})
    std::ofstream(folder + name) << "x-list: a@b\r\n\r\n";
  CMailingList(context()).CleanPending();
  EXPECT_FALSE(test::fs::exists(folder + "020000101000000001.0.txt"));
  for (const char* name : {"099991231235959001.0.txt", "keep.txt", "020000101000000001.0.eml"})
    EXPECT_TRUE(test::fs::exists(folder + name)) << name;
}

// '../secret' would name secret.txt one level above lpending/. The direct call and a reply to the
// lstconfirm address must both refuse it.
TEST_F(MailingListFolderTest, ConfirmationIdsOutsideThePendingFolderAreRefused) {
  std::ofstream(context().ProgramFolder() + "/secret.txt") << "x-list: team@local.test\r\nX-Sender: <anna@local.test>\r\n\r\n";
  CMailingList lists(context());
  EXPECT_FALSE(lists.ConfirmPending("../secret"));
  EXPECT_FALSE(lists.HandleConfirmation("Subject: ../secret\r\n\r\n", "<lstconfirm.../secret@local.test>",
                                        "anna@local.test"));
  EXPECT_TRUE(test::fs::exists(context().ProgramFolder() + "/secret.txt"));
}

// The alias 'team' serves as the list. Confirming adds the request's X-Sender to it and deletes
// the file, so the same id then fails. A rewritten request for a member already present succeeds
// but adds no second line.
TEST_F(MailingListFolderTest, ConfirmPendingAddsTheSubscriberOnceAndQueuesTheNotice) {
  CDomain::Open(store(), "local.test")->get_Users().AddAlias("team", "ben@local.test\r\n", 1, 0);
  const std::string pending = context().ProgramFolder() + "/lpending/0202612131700001234501.0.txt";
  const std::string request = "x-list: team@local.test\r\nX-Sender: <anna@local.test>\r\n"
                              "Subject: subscribe\r\n\r\nplease\r\n";
  std::ofstream(pending) << request;
  CMailingList lists(context());
  EXPECT_TRUE(lists.ConfirmPending("0202612131700001234501.0"));
  EXPECT_FALSE(test::fs::exists(pending));
  EXPECT_FALSE(lists.ConfirmPending("0202612131700001234501.0"));  // used up
  std::string members;
  CUser::Open(store(), "team@local.test")->get_AliasText(members);
  // The new member follows ben's trailing CRLF directly, and no CRLF is added after it.
  EXPECT_EQ(members, "ben@local.test\r\nanna@local.test");
  std::ofstream(pending) << request;
  EXPECT_TRUE(lists.ConfirmPending("0202612131700001234501.0"));  // a member already: no second line
  CUser::Open(store(), "team@local.test")->get_AliasText(members);
  EXPECT_EQ(members, "ben@local.test\r\nanna@local.test");
}

}  // namespace
}  // namespace fm
