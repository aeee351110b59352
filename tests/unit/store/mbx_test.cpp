/*
 * Tests the mailbox folders under "<data>/mbx" through CMBXCollection. Each CMBX folder holds a
 * status file "mbxx.dat" and ".eml" message files, and a CMailCollection gives access to the
 * messages. The tests cover the default folders of a new user, escaping and validating names, and
 * the Inbox rules. They also cover rename, and removal that is deferred through a CRemover or done
 * at once. Other tests rebuild a missing or stale record from the message files, copy and move
 * messages with the counters kept right, and release one sender from Junk. Each test starts from
 * the fixture's fresh folder and store.
 */
#include "store/mbx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mail_store_fixture.h"
#include "platform/file_util.h"
#include "store/folder_names.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_flags.h"
#include "store/mbx_collection.h"
#include "store/mbx_status.h"
#include "store/message_names.h"
#include "store/remover.h"

namespace fm {
namespace {

// A message of at least 128 bytes from `from`.
std::string Message(const std::string& subject, const std::string& from = "Ann <ann@example.com>") {
  // Every message uses the same Date header and fixed body, so messages differ only in subject and
  // sender.
  return "From: " + from + "\r\nTo: bob@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 7 Dec 2026 01:37:22 +0000\r\n\r\nHello there, this body makes the message long "
         "enough to be stored in a folder.\r\n";
}

// Combines the gtest fixture with MailStoreFixture, whose config and mail store are built fresh
// for each test.
class MbxTest : public ::testing::Test, public test::MailStoreFixture {
 protected:
  // Mbx gives the absolute folder path, and Rel gives a path relative to home for home().Write and
  // home().Exists.
  std::string Mbx() const { return DataPath("mbx"); }
  static std::string Rel(const std::string& relative) { return Data("mbx/" + relative); }

  // On a failed read the check reports the folder, and a default-constructed record is returned.
  MbxStatus Record(const std::string& folder) const {
    MbxStatus status;
    EXPECT_TRUE(MbxStatusFile(Mbx() + "/" + folder).Read(status)) << folder;
    return status;
  }
  // A message file as an earlier run (or a copy from elsewhere) left it.
  void Plant(const std::string& folder, const std::string& name, const std::string& message,
             int flags) const {
    // Writes the file straight to disk with the added "X-Mime-Parser" line, bypassing the
    // collection, so no status counter learns of it.
    home().Write(Rel(folder + "/" + name + ".eml"), BuildStoredMessage(message, flags));
  }
};

TEST_F(MbxTest, FreshUserGetsTheDefaultFolders) {
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  // Building the collection creates the five default folders, so their creation times must fall
  // between before and after.
  CMBXCollection folders(Mbx(), mail_store());
  const auto after = static_cast<std::int64_t>(std::time(nullptr));

  ASSERT_EQ(folders.get_Count(), 5);
  std::set<std::uint32_t> uidvalidities;
  for (std::size_t i = 0; i < kDefaultMbxFolderCount; ++i) {
    const DefaultMbxFolder& expected = kDefaultMbxFolders[i];
    SCOPED_TRACE(expected.name);
    const MbxStatus status = Record(expected.name);
    EXPECT_EQ(status.flags, expected.create_flags | kMbxCountsValid);
    EXPECT_NE(status.flags & kMbxSubscribed, 0u);
    EXPECT_GE(status.created, before);
    EXPECT_LE(status.created, after);
    // uidvalidity is the creation time plus the folder's index, which keeps all five distinct even
    // when they are made within the same second.
    EXPECT_EQ(status.uidvalidity, static_cast<std::uint32_t>(status.created) + i);
    EXPECT_EQ(status.count, 0u);
    EXPECT_EQ(status.lastuid, 0u);
    uidvalidities.insert(status.uidvalidity);
    ASSERT_NE(folders.get_ItemByName(expected.name), nullptr);
  }
  EXPECT_EQ(uidvalidities.size(), kDefaultMbxFolderCount);

  // A second session finds them and changes nothing.
  const MbxStatus inbox = Record("Inbox");
  CMBXCollection again(Mbx(), mail_store());
  EXPECT_EQ(again.get_Count(), 5);
  EXPECT_EQ(Record("Inbox").uidvalidity, inbox.uidvalidity);
}

TEST_F(MbxTest, NamesAreEscapedAndValidated) {
  // Characters outside the safe set become '%' and two lower-case hex digits, such as "%20" for a
  // space or "%5f" for '_'. With an empty set even the space is escaped, while the IMAP set keeps
  // '.'.
  EXPECT_EQ(EscapeName("Sent Items", ""), "Sent%20Items");
  EXPECT_EQ(EscapeName("Work.2024", kImapNameSafeChars), "Work.2024");
  EXPECT_EQ(EscapeName("my_box", kImapNameSafeChars), "my%5fbox");

  struct Case {
    std::string name;
    bool valid;
  };
  // Valid names have 1 to 256 characters and do not end in '.'. They are not "..", and contain no
  // braces, '/', '\\' or non-ASCII bytes. Braces mark folders that are waiting for removal.
  const Case cases[] = {
      {"Sent%20Items", true},
      {"a b_c-d.e", true},
      {std::string(256, 'x'), true},
      {"", false},
      {std::string(257, 'x'), false},
      {"Work.", false},
      {"..", false},
      {"{Work}", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidMbxName(c.name), c.valid) << c.name;

  CMBXCollection folders(Mbx(), mail_store());
  // Add takes the escaped name. get_DisplayName unescapes it, and the new record carries only
  // kMbxCountsValid.
  CMBX* work = folders.Add(EscapeName("Work.2024 Q1", kImapNameSafeChars), 0, 0);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->get_Name(), "Work.2024%20Q1");
  EXPECT_EQ(work->get_DisplayName(), "Work.2024 Q1");
  EXPECT_TRUE(home().Exists(Rel("Work.2024%20Q1/mbxx.dat")));
  EXPECT_EQ(work->get_Flags(), kMbxCountsValid);  // not subscribed until asked
  EXPECT_EQ(folders.get_Count(), 6);

  EXPECT_EQ(folders.Add("WORK.2024%20q1", 0, 0), nullptr);  // taken, in another case
  EXPECT_EQ(folders.Add("a/b", 0, 0), nullptr);
  EXPECT_EQ(folders.Add(std::string(250, 'x'), 0, 0), nullptr);  // path limit
  EXPECT_EQ(folders.get_ItemByName("{Work}"), nullptr);
  EXPECT_EQ(folders.get_Count(), 6);
}

TEST_F(MbxTest, InboxIsNeverRenamedOrRemoved) {
  CMBXCollection folders(Mbx(), mail_store());
  CMBX* inbox = folders.get_ItemByName("Inbox");
  ASSERT_NE(inbox, nullptr);
  // put_Flags(0) succeeds and the record stores 0, yet Inbox still reports kMbxSystem |
  // kMbxDefault, so those bits are added when the flags are read.
  ASSERT_TRUE(inbox->put_Flags(0));
  EXPECT_EQ(inbox->get_Flags(), kMbxSystem | kMbxDefault);
  for (const char* name : {"Inbox", "inbox", "INBOX"}) {
    EXPECT_FALSE(folders.Remove(name)) << name;
    EXPECT_EQ(folders.get_ItemByName(name), inbox);
  }
  EXPECT_FALSE(inbox->Rename("Other"));
  EXPECT_TRUE(home().Exists(Rel("Inbox/mbxx.dat")));
  EXPECT_FALSE(home().Exists(Rel("Other")));
  EXPECT_EQ(Record("Inbox").flags, 0u);  // the rule reads, it never writes
}

TEST_F(MbxTest, RenameMovesTheFolderAndItsListing) {
  CMBXCollection folders(Mbx(), mail_store());
  CMBX* work = folders.Add("Work", 0, 0);
  ASSERT_NE(work, nullptr);
  // AddText stores the message and updates the folder's count, which the renamed folder must still
  // show.
  ASSERT_NE(work->get_Items().AddText(Message("kept"), 0, ""), nullptr);

  // "JUNK" clashes with the default Junk folder even though the case differs.
  EXPECT_FALSE(work->Rename("JUNK"));  // taken
  EXPECT_FALSE(work->Rename("bad/name"));
  ASSERT_TRUE(work->Rename("Play"));
  EXPECT_EQ(work->get_Name(), "Play");
  EXPECT_EQ(work->get_Path(), Mbx() + "/Play");
  EXPECT_FALSE(home().Exists(Rel("Work")));
  EXPECT_EQ(folders.get_ItemByName("play"), work);
  EXPECT_EQ(folders.get_ItemByName("Work"), nullptr);
  EXPECT_EQ(folders.get_Count(), 6);
  EXPECT_EQ(work->get_Items().get_Count(""), 1);  // the messages came along
  EXPECT_EQ(work->get_Status().count, 1u);
  // A new name that differs from the folder's own only in case is not a clash.
  EXPECT_TRUE(work->Rename("PLAY"));  // a change of case is no clash with itself
}

TEST_F(MbxTest, RemoveHandsTheFolderToDeferredRemoval) {
  // A remover takes the prog folder, the data folder and a one-hour delay. With it, Remove renames
  // the folder into braces and leaves a ".del" marker in prog/temp.
  CRemover remover(home() / "prog", home() / "prog/data", std::chrono::hours(1));
  CMailStore with_remover(store(), config(), &remover);
  CMBXCollection folders(Mbx(), with_remover);
  ASSERT_NE(folders.Add("Work", 0, 0), nullptr);
  home().Write(Rel("{Work}/.keep"), "");  // an earlier removal still pending

  EXPECT_TRUE(folders.Remove("work"));
  EXPECT_FALSE(home().Exists(Rel("Work")));
  // "{Work}" is already taken, so the folder becomes "{Work0}". The marker's content is that
  // folder's full path.
  EXPECT_TRUE(home().Exists(Rel("{Work0}/mbxx.dat")));
  EXPECT_EQ(folders.get_ItemByName("Work"), nullptr);
  EXPECT_EQ(folders.get_Count(), 5);
  std::vector<std::string> markers = platform::ListFilesWithSuffix(home() / "prog/temp", ".del");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(home().Read("prog/temp/" + markers[0]), Mbx() + "/{Work0}");
  EXPECT_FALSE(folders.Remove("Work"));  // already gone

  // Without a remover (tools) the tree goes at once.
  CMBXCollection plain(Mbx(), mail_store());
  ASSERT_NE(plain.Add("Old", 0, 0), nullptr);
  EXPECT_TRUE(plain.Remove("Old"));
  EXPECT_FALSE(home().Exists(Rel("Old")));
  EXPECT_FALSE(home().Exists(Rel("{Old}")));
}

TEST_F(MbxTest, AFolderMadeAgainUnderAnOldNameStartsEmpty) {
  CMBXCollection folders(Mbx(), mail_store());
  // The cache reference is taken before the folder exists. Once the folder is removed and made
  // again, the same cached collection shows no messages, so the old listing does not come back.
  MailCollectionRef held = mail_store().Cache().Get(Mbx() + "/Work");  // another session
  CMBX* work = folders.Add("Work", 0, 0);
  ASSERT_NE(work, nullptr);
  ASSERT_NE(work->get_Items().AddText(Message("old"), 0, ""), nullptr);
  ASSERT_EQ(held->get_Count(""), 1);

  ASSERT_TRUE(folders.Remove("Work"));
  ASSERT_NE(folders.Add("Work", 0, 0), nullptr);
  EXPECT_EQ(held->get_Count(""), 0);
}

TEST_F(MbxTest, MissingRecordIsRebuiltFromTheMessages) {
  CMBXCollection folders(Mbx(), mail_store());
  const std::string older = Message("older");
  const std::string newer = Message("newer");
  // Three planted messages without a record. The middle one is seen, and the oldest is over 2000
  // bytes, which makes the total at least 4 KB.
  Plant("Archive", "020240101000000.7", newer, 0);
  Plant("Archive", "020230101000000.9", older, kFlagSeen);
  Plant("Archive", "020220101000000.4", older + std::string(2000, 'x'), 0);

  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  // Looking up the lower-case name finds the folder and rebuilds its record from the files: count
  // 3, unseen 2, recent 2, with size_kb equal to the collection's total.
  CMBX* archive = folders.get_ItemByName("archive");
  ASSERT_NE(archive, nullptr);
  const MbxStatus status = Record("Archive");
  EXPECT_EQ(status.flags, kMbxCountsValid);
  EXPECT_EQ(status.count, 3u);
  EXPECT_EQ(status.unseen, 2u);
  EXPECT_EQ(status.recent, 2u);
  EXPECT_EQ(status.size_kb, archive->get_Items().get_TotalSizeX64());
  EXPECT_GE(status.size_kb, 4u);
  EXPECT_GE(status.created, before);
  EXPECT_EQ(status.uidvalidity, static_cast<std::uint32_t>(status.created));
  EXPECT_EQ(status.created_high, 0u);
  // Renumbered in date order, and the next message continues after them.
  EXPECT_EQ(status.lastuid, 3u);
  // UIDs are assigned 1 to 3 in the order of the name digits, and each file is renamed to carry
  // its new UID.
  EXPECT_TRUE(home().Exists(Rel("Archive/020220101000000.1.eml")));
  EXPECT_TRUE(home().Exists(Rel("Archive/020230101000000.2.eml")));
  EXPECT_TRUE(home().Exists(Rel("Archive/020240101000000.3.eml")));
  EXPECT_EQ(archive->NextUID(), 4u);

  // A default folder that lost its record gets the flags its kind keeps.
  ASSERT_EQ(::unlink((Mbx() + "/Drafts/mbxx.dat").c_str()), 0);
  CMBXCollection next_session(Mbx(), mail_store());
  ASSERT_NE(next_session.get_ItemByName("Drafts"), nullptr);
  EXPECT_EQ(Record("Drafts").flags, 0x03u | kMbxCountsValid);
}

TEST_F(MbxTest, StaleCountersAreRecounted) {
  CMBXCollection folders(Mbx(), mail_store());
  MbxStatus stale;
  stale.flags = kMbxSubscribed;
  stale.count = 40;
  stale.size_kb = 900;
  stale.unseen = 30;
  stale.uidvalidity = 1234;
  stale.lastuid = 17;
  home().Write(Rel("Old/.keep"), "");
  // The stale record lacks kMbxCountsValid, so count, size and unseen are recomputed from the two
  // files. uidvalidity, lastuid and the file names stay as they were.
  ASSERT_TRUE(MbxStatusFile(Mbx() + "/Old").Create(stale));
  Plant("Old", "020240101000000.16", Message("a"), 0);
  Plant("Old", "020240101000001.17", Message("b"), 0);

  ASSERT_NE(folders.get_ItemByName("Old"), nullptr);
  const MbxStatus status = Record("Old");
  EXPECT_EQ(status.flags, kMbxSubscribed | kMbxCountsValid);
  EXPECT_EQ(status.count, 2u);
  EXPECT_EQ(status.size_kb, 2u);
  EXPECT_EQ(status.unseen, 2u);
  EXPECT_EQ(status.uidvalidity, 1234u);  // no renumbering: the UIDs still hold
  EXPECT_EQ(status.lastuid, 17u);
  EXPECT_TRUE(home().Exists(Rel("Old/020240101000001.17.eml")));
}

TEST_F(MbxTest, CopyAndMoveMessagesBetweenFolders) {
  CMBXCollection folders(Mbx(), mail_store());
  CMailCollection& inbox = folders.get_ItemByName("Inbox")->get_Items();
  auto first = inbox.AddText(Message("first"), kFlagSeen | kFlagFlagged, "");
  auto second = inbox.AddText(Message("second"), 0, "");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::string first_name = first->get_Name();
  const std::string second_name = second->get_Name();

  std::uint32_t uid = 0;
  // The copy gets the target folder's next UID, which is 1. Its name keeps the source stem with
  // ".1", and it carries the source's flags.
  ASSERT_TRUE(folders.CopyMessage("Inbox", first_name, "Sent%20Items", false, &uid));
  EXPECT_EQ(uid, 1u);
  CMailCollection& sent = folders.get_ItemByName("sent%20items")->get_Items();
  auto copy = sent.get_Item(std::string(StemOfName(first_name)) + ".1");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ReadMessageFlags(*copy, mail_store().Flags()), kFlagSeen | kFlagFlagged);
  EXPECT_EQ(inbox.get_Count(""), 2);

  // With the move flag set, the message leaves Inbox. Inbox keeps only the seen first message, so
  // its unseen count drops to 0, while Sent Items now holds two messages, one of them unseen.
  ASSERT_TRUE(folders.CopyMessage("inbox", second_name, "Sent%20Items", true, &uid));
  EXPECT_EQ(uid, 2u);
  EXPECT_EQ(inbox.get_Count(""), 1);
  EXPECT_EQ(inbox.get_Item(second_name), nullptr);
  EXPECT_EQ(sent.get_Count(""), 2);
  EXPECT_EQ(Record("Inbox").count, 1u);
  EXPECT_EQ(Record("Inbox").unseen, 0u);
  EXPECT_EQ(Record("Sent%20Items").count, 2u);
  EXPECT_EQ(Record("Sent%20Items").unseen, 1u);

  // Copying fails when the message or either folder is missing, and nothing ends up in Junk.
  EXPECT_FALSE(folders.CopyMessage("Inbox", second_name, "Junk", false));  // moved away
  EXPECT_FALSE(folders.CopyMessage("Nowhere", first_name, "Junk", false));
  EXPECT_FALSE(folders.CopyMessage("Inbox", first_name, "Nowhere", false));
  EXPECT_EQ(folders.get_ItemByName("Junk")->get_Items().get_Count(""), 0);
}

TEST_F(MbxTest, ReleaseFromJunkMovesOnlyThatSender) {
  CMBXCollection folders(Mbx(), mail_store());
  CMailCollection& junk = folders.get_ItemByName("Junk")->get_Items();
  for (const char* from :
       {"<news@shop.example>", " NEWS@Shop.example;", "Shop <news@shop.example>", "other@shop.example"})
    ASSERT_NE(junk.AddText(Message("offer", from), 0, "", false), nullptr);

  // ReleaseFromJunk returns how many messages it moved to Inbox. Two of the four From forms match
  // the address, and the rest stay in Junk.
  EXPECT_EQ(folders.ReleaseFromJunk("news@shop.example"), 2);
  EXPECT_EQ(junk.get_Count(""), 2);
  EXPECT_EQ(folders.get_ItemByName("Inbox")->get_Items().get_Count(""), 2);
  EXPECT_EQ(folders.get_TotalSize(), 4u);  // four messages of one kilobyte each
}

}  // namespace
}  // namespace fm
