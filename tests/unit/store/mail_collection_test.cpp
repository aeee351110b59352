/*
 * Tests for CMailCollection, the messages of one folder. AddText and AppendText store each message
 * as a stem.UID .eml file with an X-Mime-Parser line in front, and keep the folder's status file
 * (count, unseen, recent, size, last UID) in step. Views chosen by sort texts give entries,
 * positions and IMAP UID positions. Listing repairs or deletes odd files, idx1.dat is kept above
 * 300 messages, and MIME trees come from a header cache even when it is damaged. Sessions
 * registered with AddIdle hear EXPUNGE and EXISTS notices. Threaded tests check that UIDs are
 * never reused, and run without gaps when appends race.
 */
#include "store/mail_collection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail_store_fixture.h"
#include "mime/mime_structure.h"
#include "mime/mime_tree.h"
#include "store/header_cache.h"
#include "platform/file_util.h"
#include "store/mail.h"
#include "store/mail_index.h"
#include "store/mbx_status.h"
#include "store/message_names.h"
#include "store/remover.h"

namespace fm {
namespace {

using test::MailStoreFixture;

// A message of at least 128 bytes; `extra` lands in the header.
std::string Message(const std::string& subject, const std::string& extra = "") {
  // The fixed body keeps every message at 128 bytes or more, so it is stored; `extra` goes after
  // the Date line and before the blank line that ends the header.
  return "From: \"Ann Example\" <ann@example.com>\r\nTo: bob@example.com, carl@example.com\r\n"
         "Subject: " + subject + "\r\nDate: Mon, 7 Dec 2026 01:37:22 +0000\r\n" + extra +
         "\r\nHello there, this body makes the message long enough to be stored.\r\n";
}

// Records each idle notice in arrival order so a test can compare the exact protocol lines.
struct Notices : IIdleSession {
  std::vector<std::string> texts;
  void SendIdleNotice(std::string_view text) override { texts.emplace_back(text); }
};

class MailCollectionTest : public ::testing::Test, public MailStoreFixture {
 protected:
  // folder_ is declared before items_, so the folder exists before the collection opens it; with
  // 41 passed here, the tests expect the first appended UID to be 42.
  MailCollectionTest() : folder_(MakeFolder("Inbox", 41)), items_(folder_, mail_store()) {}

  // Reads the status file from disk on every call, so checks see what the collection wrote and not
  // its in-memory counters.
  MbxStatus Status() const {
    MbxStatus status;
    MbxStatusFile(folder_).Read(status);
    return status;
  }
  // Writes a stored message file directly, as an older run would have left it.
  void Plant(const std::string& name, const std::string& message, int flags = 0) const {
    home().Write(Data("mbx/Inbox/" + name + ".eml"), BuildStoredMessage(message, flags));
  }
  // Steps get_Entry from position 0 until it fails, collecting UIDs in the view's order.
  std::vector<std::uint32_t> Uids(std::string_view text) {
    std::vector<std::uint32_t> uids;
    MailIndexEntry entry;
    for (int i = 0; items_.get_Entry(i, text, entry); ++i) uids.push_back(entry.uid);
    return uids;
  }

  std::string folder_;
  CMailCollection items_;
};

TEST_F(MailCollectionTest, AppendTakesNextUidAndCounts) {
  auto mail = items_.AddText(Message("one"), 0, "");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->get_UID(), 42u);
  EXPECT_TRUE(mail->get_Name().ends_with(".42"));
  EXPECT_EQ(mail->get_Name().substr(0, 15), "020261207013722") << "named after the message date";
  EXPECT_TRUE(mail->get_Header().starts_with("X-Mime-Parser: "));

  // A passed stem replaces the date-based one, so the name is the stem plus the next UID.
  auto seen = items_.AddText(Message("two"), kFlagSeen, "0stem");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->get_Name(), "0stem.43");
  EXPECT_EQ(seen->get_Flags(), kFlagSeen);

  const MbxStatus status = Status();
  EXPECT_EQ(status.lastuid, 43u);
  EXPECT_EQ(status.count, 2u);
  EXPECT_EQ(status.unseen, 1u) << "a message stored as seen is not unseen";
  EXPECT_EQ(status.recent, 2u);
  // Two small messages give 2 KB, one KB for each.
  EXPECT_EQ(status.size_kb, 2u);
  EXPECT_EQ(items_.get_Count(""), 2);
}

TEST_F(MailCollectionTest, StoredPartRangesPointIntoTheEditedMessage) {
  const std::string multipart =
      "From: a@example.com\r\nBcc: hidden@example.com\r\nX-FMS-ENVID: 77\r\nSubject: parts\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nfirst part text\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<p>second part</p>\r\n--b--\r\n";
  auto mail = items_.AddText(multipart, 0, "");
  ASSERT_NE(mail, nullptr);
  // Bcc and X-FMS-ENVID are taken out before storing.
  EXPECT_EQ(mail->get_Field("Bcc"), "");
  EXPECT_EQ(mail->get_Field("X-FMS-ENVID"), "");

  std::string stored;
  ASSERT_EQ(platform::ReadWholeFile(mail->get_Path(), stored), platform::ReadStatus::kOk);
  const std::size_t line_end = stored.find("\r\n") + 2;
  MimeStructure structure;
  int flags = -1;
  // The first line of the stored file is "X-Mime-Parser: value\r\n". substr(14, line_end - 16)
  // starts after the 14-character field name and stops before the CRLF; the leaf offsets count
  // from the message that follows that line.
  ASSERT_TRUE(ParseMimeParserValue(stored.substr(14, line_end - 16), structure, flags));
  ASSERT_EQ(structure.leaves.size(), 2u);
  const std::string message = stored.substr(line_end);
  EXPECT_TRUE(message.substr(structure.leaves[0].offset).starts_with("Content-Type: text/plain"));
  EXPECT_TRUE(message.substr(structure.leaves[1].offset).starts_with("Content-Type: text/html"));
}

TEST_F(MailCollectionTest, HostileMessagesAreStoredWhole) {
  std::string nested = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  for (int i = 1; i < 500; ++i)
    nested += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) +
              "\"\r\n\r\n";
  // Cases: no end of header, NUL bytes, bare CR and LF, a 10 MiB header line, 500 nested
  // multiparts, an unclosed boundary, and broken encoded words with an impossible date. Each must
  // be kept whole with flags 0.
  const std::string cases[] = {
      "Subject: no end of header, and no body either, only this one long line of text going on",
      std::string("Subject: nul") + '\0' + "bytes\r\n\r\nbody with " + '\0' + " inside, long enough to be kept\r\n" +
          std::string(60, 'x'),
      "Subject: bare\rCR\nFrom: lf@example.com\n\nbody after bare line ends, long enough to be kept here\n",
      "X-Big: " + std::string(10 * 1024 * 1024, 'h') + "\r\n\r\nbody\r\n",
      nested,
      "Content-Type: multipart/mixed; boundary=never\r\n\r\n--never\r\nContent-Type: text/plain\r\n\r\nunclosed\r\n",
      "Subject: =?bogus?Q?broken=ZZ?= =?utf-8?B?###?=\r\nDate: 99 Foo 10000 25:61:61 +9999\r\n\r\nbody\r\n" +
          std::string(100, 'b'),
  };
  for (const std::string& message : cases) {
    auto mail = items_.AddText(message, 0, "");
    ASSERT_NE(mail, nullptr) << message.substr(0, 60);
    std::string stored;
    ASSERT_EQ(platform::ReadWholeFile(mail->get_Path(), stored), platform::ReadStatus::kOk);
    EXPECT_GE(stored.size(), message.size()) << message.substr(0, 60);
    EXPECT_EQ(mail->get_Flags(), 0) << message.substr(0, 60);
  }
  // A subject-sorted view must still list all seven.
  EXPECT_EQ(items_.get_Count("sort=subject"), static_cast<int>(std::size(cases)));
}

TEST_F(MailCollectionTest, SpamVerdictMarksTheSubject) {
  // false as the fourth argument stores the message as spam, which prefixes "*SPAM* " to its
  // subject.
  auto marked = items_.AddText(Message("cheap pills"), 0, "", false);
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->get_Field("Subject"), "*SPAM* cheap pills");
}

TEST_F(MailCollectionTest, TooSmallMessageIsRefusedAndLeavesNothing) {
  // Below 128 bytes AddText returns null and leaves no file and no entry.
  EXPECT_EQ(items_.AddText("Subject: x\r\n\r\nhi\r\n", 0, ""), nullptr);
  EXPECT_EQ(items_.get_Count(""), 0);
  EXPECT_TRUE(platform::ListFilesWithSuffix(folder_, ".eml").empty());
}

TEST_F(MailCollectionTest, ViewsSortAndFindPositions) {
  for (const char* subject : {"bravo", "Alpha", "charlie"}) ASSERT_NE(items_.AddText(Message(subject), 0, ""), nullptr);

  auto first = items_.get_Items(0, "sort=subject;order=ascent");
  ASSERT_NE(first, nullptr);
  // Subjects compare lower-cased, so "Alpha" sorts before "bravo".
  EXPECT_EQ(first->get_Field("Subject"), "Alpha") << "subjects compare lower-cased";
  auto last = items_.get_Items(0, "sort=subject;order=descent");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->get_Field("Subject"), "charlie");
  EXPECT_EQ(items_.get_Index(last->get_Name(), "sort=subject;order=ascent"), 2);
  EXPECT_EQ(items_.get_Index(last->get_Name(), "sort=subject;order=descent"), 0);
  // Position 3 is past the end of a three-message view, so the result is null.
  EXPECT_EQ(items_.get_Items(3, "sort=subject;order=ascent"), nullptr);

  EXPECT_EQ(Uids("sort=imap4;order=ascent"), (std::vector<std::uint32_t>{42, 43, 44}));
  // UID 43 is at position 1. A missing UID gives -1 when the second argument is false; when it is
  // true it gives the insertion position: 0 for UID 10, and 3, the count, for UID 99.
  EXPECT_EQ(items_.get_IMAP4Index(43, false), 1);
  EXPECT_EQ(items_.get_IMAP4Index(10, false), -1);
  EXPECT_EQ(items_.get_IMAP4Index(10, true), 0);
  EXPECT_EQ(items_.get_IMAP4Index(99, true), 3);
}

// An empty text means date, ascending; "imap" and "imap4" both mean UID, matched regardless of
// case and with a space allowed after ";". A missing order means descending, and an unknown key
// falls back to date.
TEST_F(MailCollectionTest, SortOrderTexts) {
  struct Case {
    const char* text;
    SortKey key;
    bool ascending;
  } cases[] = {
      {"", SortKey::kDate, true},
      {"sort=imap4;order=ascent", SortKey::kUid, true},
      {"sort=IMAP; order=ASCENT", SortKey::kUid, true},
      {"sort=from;order=descent", SortKey::kSender, false},
      {"sort=to", SortKey::kRecipient, false},
      {"sort=size;order=ascent", SortKey::kSize, true},
      {"sort=whatever;order=ascent", SortKey::kDate, true},
  };
  for (const Case& c : cases) {
    const SortOrder order = ParseSortOrder(c.text);
    EXPECT_EQ(order.key, c.key) << c.text;
    EXPECT_EQ(order.ascending, c.ascending) << c.text;
  }
}

TEST_F(MailCollectionTest, FileDeletedBehindTheCollectionIsDropped) {
  auto mail = items_.AddText(Message("gone"), 0, "");
  ASSERT_NE(mail, nullptr);
  ASSERT_EQ(items_.get_Count(""), 1);
  // The file is removed behind the collection's back; the next lookup notices it is gone and drops
  // the entry, so the count falls to 0.
  ASSERT_EQ(::unlink(mail->get_Path().c_str()), 0);
  EXPECT_EQ(items_.get_Items(0, ""), nullptr);
  EXPECT_EQ(items_.get_Count(""), 0);
}

// A stored message's tree is in the header cache from the start; an older one's is worked
// out from its file once. Either way the answer is the tree of the file as it is, also
// after the cache file was lost or damaged.
TEST_F(MailCollectionTest, StructuresComeFromTheHeaderCache) {
  ASSERT_NE(items_.AddText(Message("stored", "Cc: carl@example.com\r\n"), 0, ""), nullptr);
  Plant("020261201100000000001.5", Message("planted"));
  const std::string cache = Data("mbx/Inbox/") + kHeaderCacheFile;
  EXPECT_TRUE(home().Exists(cache)) << "written with the stored message";
  // "" and "kept" both leave the cache as written, "zeroed" overwrites it with NUL bytes, and
  // "cut" drops its last 3 bytes. Unload makes the next lookup reload, so each pass reads the
  // cache in that state.
  for (const char* damage : {"", "kept", "zeroed", "cut"}) {
    SCOPED_TRACE(damage);
    const std::string bytes = home().Read(cache);
    if (std::string_view(damage) == "zeroed") home().Write(cache, std::string(bytes.size(), '\0'));
    if (std::string_view(damage) == "cut") home().Write(cache, bytes.substr(0, bytes.size() - 3));
    items_.Unload();
    MailIndexEntry entry;
    for (int i = 0; items_.get_Entry(i, "sort=imap4;order=ascent", entry); ++i) {
      const std::optional<MimePart> tree = items_.get_Structure(entry);
      ASSERT_TRUE(tree.has_value());
      std::string text;
      ASSERT_EQ(platform::ReadWholeFile(folder_ + "/" + std::string(entry.Name()) + ".eml", text),
                platform::ReadStatus::kOk);
      // Each tree is compared against a fresh parse of the file as it is now.
      const MimePart fresh = ParseMimeTree(text);
      EXPECT_EQ(tree->fields, fresh.fields);
      EXPECT_EQ(tree->body_offset, fresh.body_offset);
      EXPECT_EQ(tree->body_length, fresh.body_length);
      EXPECT_EQ(tree->lines, fresh.lines);
    }
  }
  // The batch form gives the same trees, in the order asked.
  std::vector<MailIndexEntry> entries;
  ASSERT_EQ(items_.get_Entries(0, 10, "sort=imap4;order=ascent", entries), 2u);
  // Entries are asked in reverse, so each result must follow the request order and not the view
  // order.
  const std::vector<const MailIndexEntry*> asked = {&entries[1], &entries[0]};
  const std::vector<std::optional<MimePart>> trees = items_.get_Structures(asked);
  ASSERT_EQ(trees.size(), 2u);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    ASSERT_TRUE(trees[i].has_value());
    EXPECT_EQ(trees[i]->fields, items_.get_Structure(*asked[i])->fields);
  }
  MailIndexEntry first;
  ASSERT_TRUE(items_.get_Entry(0, "sort=imap4;order=ascent", first));
  // Removing the first file and unloading checks that a header-cache record for a missing file is
  // not turned into an entry.
  ASSERT_EQ(::unlink((folder_ + "/" + std::string(first.Name()) + ".eml").c_str()), 0);
  items_.Unload();
  EXPECT_EQ(items_.get_Count(""), 1) << "the gone file's record is not used";
}

// A long command numbers the messages once and takes them up slice by slice while others
// remove and append: each comes back by its UID, a removed one as gone.
TEST_F(MailCollectionTest, NumberedMessagesAreFoundAgainByUid) {
  for (int i = 0; i < 4; ++i) ASSERT_NE(items_.AddText(Message("m"), 0, ""), nullptr);
  // The UIDs are snapshotted before a removal and an append change the positions.
  const std::vector<std::uint32_t> uids = items_.get_Uids();
  ASSERT_EQ(uids, (std::vector<std::uint32_t>{42, 43, 44, 45}));
  MailIndexEntry second;
  ASSERT_TRUE(items_.get_Entry(1, "sort=imap4;order=ascent", second));
  ASSERT_TRUE(items_.Remove(std::string(second.Name()), false));
  ASSERT_NE(items_.AddText(Message("new"), 0, ""), nullptr);
  std::vector<std::optional<MailIndexEntry>> now;
  // get_UidEntries looks each snapshot position up again by its UID: the removed one gives
  // nullopt, the others their current entries.
  items_.get_UidEntries({0, 1, 2, 3}, uids, now);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_FALSE(now[1].has_value()) << "removed";
  for (std::size_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE(now[i].has_value());
    EXPECT_EQ(now[i]->uid, uids[i]);
  }
  EXPECT_EQ(items_.get_Uids(), (std::vector<std::uint32_t>{42, 44, 45, 46}));
}

TEST_F(MailCollectionTest, ListingRepairsAndSkipsFiles) {
  // Five files: a stored seen message, a raw message without the parser line, a stub, a name with
  // no UID, and a name with a 40-character stem.
  Plant("020261201100000000001.5", Message("stored"), kFlagSeen);
  home().Write(Data("mbx/Inbox/020261202100000000001.6.eml"), Message("copied in by hand"));
  home().Write(Data("mbx/Inbox/020261203100000000001.7.eml"), "Subject: stub\r\n\r\n");
  home().Write(Data("mbx/Inbox/0stem.eml"), BuildStoredMessage(Message("no uid"), 0));
  home().Write(Data("mbx/Inbox/0" + std::string(40, '1') + ".9.eml"), BuildStoredMessage(Message("long"), 0));

  // Three are listed: the stored one, the repaired one and 0stem. The stub is deleted and the
  // long-named file is left out.
  EXPECT_EQ(items_.get_Count("sort=subject"), 3);
  EXPECT_FALSE(home().Exists(Data("mbx/Inbox/020261203100000000001.7.eml"))) << "a stub below 128 bytes is deleted";
  auto repaired = items_.get_Item("020261202100000000001.6");
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(repaired->get_Flags(), 0) << "the parser line was put in front";
  EXPECT_EQ(repaired->get_Field("Subject"), "copied in by hand");
  EXPECT_EQ(items_.get_Item("0stem")->get_UID(), 0u) << "no number after a dot: UID 0 until renumbered";
  // The repaired message and 0stem are unseen, while the planted one carries kFlagSeen, so 2 are
  // unread.
  EXPECT_EQ(items_.get_UnreadEx(), 2);
}

// With 301 messages the folder keeps idx1.dat, and a second collection opened on it reads the same
// 301.
TEST_F(MailCollectionTest, IndexKeptAboveThreeHundredMessages) {
  for (int i = 0; i < 301; ++i) {
    const std::string uid = std::to_string(i + 1);
    Plant("02026120100000000000." + uid, Message("n" + uid));
  }
  items_.Init(false, true);
  EXPECT_TRUE(home().Exists(Data("mbx/Inbox/idx1.dat")));
  EXPECT_EQ(Status().count, 301u);

  {
    CMailCollection reopened(folder_, mail_store());
    EXPECT_EQ(reopened.get_Count(""), 301);
  }
  // Flags and texts read from the files once are kept in the index for the next start.
  items_.Init(true, false);
  std::vector<MailIndexEntry> entries;
  ASSERT_TRUE(ReadIndexFile(folder_, entries));
  EXPECT_TRUE(std::all_of(entries.begin(), entries.end(), [](const MailIndexEntry& e) { return e.parsed != 0; }));
  // Removing one brings the folder to 300, at which idx1.dat is deleted.
  ASSERT_TRUE(items_.Remove("02026120100000000000.1", true));
  EXPECT_FALSE(home().Exists(Data("mbx/Inbox/idx1.dat"))) << "300 messages keep no index";
  EXPECT_EQ(Status().count, 300u);

  // Growing past the threshold by a delivery into the loaded folder makes the index again,
  // and later deliveries are appended to it.
  for (int i = 0; i < 2; ++i) ASSERT_NE(items_.AddText(Message("grown"), 0, ""), nullptr);
  ASSERT_TRUE(ReadIndexFile(folder_, entries));
  EXPECT_EQ(entries.size(), 302u);
}

// Each case must make the collection delete idx1.dat and list the three files: a length not a
// multiple of one 248-byte entry, an entry claiming under 128 bytes, and an index holding one
// entry while the folder has three files.
TEST_F(MailCollectionTest, UnusableIndexIsDeletedAndTheFolderListed) {
  for (int i = 0; i < 3; ++i) Plant("020261201000000000" + std::to_string(i) + ".1" + std::to_string(i), Message("x"));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length not a multiple of 248", std::string(247, '0')},
      {"entry below 128 bytes", [] {
         MailIndexEntry entry;
         SetIndexText(entry.name, "0202612010000000000.10");
         entry.SetSize(100);
         return std::string(reinterpret_cast<const char*>(&entry), sizeof entry);
       }()},
      {"behind the folder", [] {
         MailIndexEntry entry;
         SetIndexText(entry.name, "0202612010000000000.10");
         entry.SetSize(500);
         return std::string(reinterpret_cast<const char*>(&entry), sizeof entry);
       }()},
  };
  for (const Case& c : cases) {
    home().Write(Data("mbx/Inbox/idx1.dat"), c.bytes);
    CMailCollection fresh(folder_, mail_store());
    EXPECT_EQ(fresh.get_Count(""), 3) << c.what;
  }
}

TEST_F(MailCollectionTest, RenumberingFollowsDateOrder) {
  Plant("020261203000000000001.77", Message("third"));
  Plant("020261201000000000001.90", Message("first"));
  Plant("0stem", Message("dated by its header"));
  // ReCalcImap4UID returns 4, the next free UID after numbering three messages 1 to 3.
  EXPECT_EQ(items_.ReCalcImap4UID(), 4u);
  EXPECT_EQ(Uids("sort=imap4;order=ascent"), (std::vector<std::uint32_t>{1, 2, 3}));
  std::vector<std::string> names = platform::ListFilesWithSuffix(folder_, ".eml");
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  // Files are renamed in date order of their stems. The stemless file is dated by its header,
  // later than both stems, so it takes UID 3.
  EXPECT_EQ(names[0], "020261201000000000001.1.eml");
  EXPECT_EQ(names[1], "020261203000000000001.2.eml");
  EXPECT_TRUE(names[2].starts_with("020261207")) << names[2];
  EXPECT_TRUE(names[2].ends_with(".3.eml")) << names[2];
}

TEST_F(MailCollectionTest, IdleSessionsHearOfChanges) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back(items_.AddText(Message("m"), 0, "")->get_Name());
  Notices idle;
  items_.AddIdle(&idle);
  // Notices are sent only once the UID view is open, which this call does.
  items_.get_IMAP4Index(42, false);  // the session has the UID view open

  ASSERT_TRUE(items_.Remove(names[2], false));
  ASSERT_NE(items_.AddText(Message("new"), 0, ""), nullptr);
  items_.RemoveIdle(&idle);
  ASSERT_NE(items_.AddText(Message("unheard"), 0, ""), nullptr);
  // The third message goes as "* 3 EXPUNGE", with sequence numbers from 1. The append that follows
  // brings the count back to 4 and sends EXISTS with RECENT. After RemoveIdle the session hears
  // nothing more.
  EXPECT_EQ(idle.texts, (std::vector<std::string>{"* 3 EXPUNGE\r\n", "* 4 EXISTS\r\n* 1 RECENT\r\n"}));

  items_.AddIdle(&idle);
  idle.texts.clear();
  items_.RemoveAll();
  // Five messages remain. Each removal shifts the rest down, so every one of them goes as sequence
  // number 1.
  EXPECT_EQ(idle.texts, std::vector<std::string>(5, "* 1 EXPUNGE\r\n"));
  EXPECT_EQ(items_.get_Count(""), 0);
  const MbxStatus status = Status();
  EXPECT_EQ(status.count, 0u);
  EXPECT_EQ(status.unseen, 0u);
  EXPECT_EQ(status.size_kb, 0u);
}

TEST_F(MailCollectionTest, RemovalKeepsCountersSane) {
  auto seen = items_.AddText(Message("seen"), kFlagSeen, "");
  auto unseen = items_.AddText(Message("unseen"), 0, "");
  // UpdateFlags sets seen and flagged together on the unseen message; the entry then carries both
  // bits.
  ASSERT_TRUE(items_.UpdateFlags(unseen->get_Name(), kFlagSeen | kFlagFlagged, false));
  MailIndexEntry entry;
  ASSERT_TRUE(items_.get_Entry(1, "sort=imap4;order=ascent", entry));
  EXPECT_EQ(entry.flags, static_cast<std::uint32_t>(kFlagSeen | kFlagFlagged));

  ASSERT_TRUE(items_.Remove(seen->get_Name(), false));
  EXPECT_EQ(Status().unseen, 1u);
  EXPECT_GE(Status().size_kb, 1u);
  // A second removal of the same name returns false and must not change the counters again.
  EXPECT_FALSE(items_.Remove(seen->get_Name(), false)) << "already gone";
  ASSERT_TRUE(items_.Remove(unseen->get_Name(), false));
  EXPECT_EQ(Status().unseen, 0u);
  // After both removals, unseen and size are back at 0.
  EXPECT_EQ(Status().size_kb, 0u);
}

TEST_F(MailCollectionTest, PendingDeletionsAreLeftOutOfListings) {
  // The remover is given an hour, so the pending deletion is still pending when the folder is
  // listed.
  CRemover remover(home() / "prog", DataPath(""), std::chrono::hours(1));
  MailStoreFixture with_remover(&remover);
  Plant("020261201000000000001.1", Message("kept"));
  Plant("020261201000000000001.2", Message("expunged"));
  // The file is still on disk, but being registered as deleted keeps it out of the listing.
  remover.InsertDeleted(folder_ + "/020261201000000000001.2.eml");
  CMailCollection listed(folder_, with_remover.mail_store());
  EXPECT_EQ(listed.get_Count(""), 1);
}

TEST_F(MailCollectionTest, ConcurrentAppendsAndRemovals) {
  constexpr int kPerThread = 40;
  auto append = [&] {
    for (int i = 0; i < kPerThread; ++i) items_.AddText(Message("load"), 0, "");
  };
  std::thread first(append), second(append);
  std::thread remover([&] {
    // Takes whatever is at position 0 and counts only removals that succeed; an empty view or a
    // lost race yields and tries again.
    for (int removed = 0; removed < kPerThread / 2;) {
      MailIndexEntry entry;
      if (items_.get_Entry(0, "", entry) && items_.Remove(entry.Name(), false)) ++removed;
      else std::this_thread::yield();
    }
  });
  first.join();
  second.join();
  remover.join();

  const std::vector<std::uint32_t> uids = Uids("sort=imap4;order=ascent");
  // 80 appended and 20 removed leave 60. lastuid is 41 + 80 = 121, because removed UIDs are not
  // handed out again.
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(kPerThread * 3 / 2));
  EXPECT_EQ(std::set<std::uint32_t>(uids.begin(), uids.end()).size(), uids.size()) << "UIDs are never reused";
  EXPECT_EQ(platform::ListFilesWithSuffix(folder_, ".eml").size(), uids.size());
  EXPECT_EQ(Status().count, uids.size());
  EXPECT_EQ(Status().lastuid, 41u + 2 * kPerThread);
}

TEST_F(MailCollectionTest, AppendsArrivingTogetherArePublishedWithDistinctRunningUids) {
  constexpr int kThreads = 12;
  constexpr int kPerThread = 15;
  Notices idle;
  items_.get_IMAP4Index(1, false);  // the UID view is open: new messages are announced
  items_.AddIdle(&idle);
  std::vector<std::thread> threads;
  std::vector<int> stored(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The stem joins the thread number with the message number, so every message gets a
        // distinct name.
        const std::string stem = "0202612070137" + std::to_string(100 + t) + std::to_string(10 + i);
        // Every third one arrives already seen and does not count as unseen.
        if (items_.AppendText(Message("group " + stem), i % 3 == 0 ? kFlagSeen : 0, stem, true)) ++stored[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  items_.RemoveIdle(&idle);

  constexpr std::uint32_t kTotal = kThreads * kPerThread;
  EXPECT_EQ(std::count(stored.begin(), stored.end(), kPerThread), kThreads);
  const std::vector<std::uint32_t> uids = Uids("sort=imap4;order=ascent");
  ASSERT_EQ(uids.size(), kTotal);
  // 180 appends made at once must take UIDs 42 to 221 with no gaps.
  for (std::uint32_t i = 0; i < kTotal; ++i) EXPECT_EQ(uids[i], 42 + i) << "UIDs run on without gaps";
  for (std::uint32_t uid : uids) {
    MailIndexEntry entry;
    ASSERT_TRUE(items_.get_Entry(static_cast<int>(uid - 42), "sort=imap4;order=ascent", entry));
    EXPECT_EQ(UidOfName(entry.Name()), uid) << "each file is named after its own UID";
  }
  EXPECT_EQ(platform::ListFilesWithSuffix(folder_, ".eml").size(), kTotal);
  const MbxStatus status = Status();
  EXPECT_EQ(status.count, kTotal);
  EXPECT_EQ(status.recent, kTotal);
  // In each thread, i = 0, 3, 6, 9 and 12 arrive seen, which is (15 + 2) / 3 = 5, so unseen is 180
  // - 12 * 5 = 120.
  EXPECT_EQ(status.unseen, kTotal - kThreads * ((kPerThread + 2) / 3));
  EXPECT_EQ(status.lastuid, 41u + kTotal);
  // The KB total must match the collection's own sum, with each message rounded on its own.
  EXPECT_EQ(status.size_kb, items_.get_TotalSizeX64()) << "each message counted with its own rounding";
  // One notice per append, in order; the last one reports all 180 messages.
  ASSERT_EQ(idle.texts.size(), kTotal);
  EXPECT_EQ(idle.texts.back(), "* " + std::to_string(kTotal) + " EXISTS\r\n* 1 RECENT\r\n");

  // A reload from the disk finds exactly what was announced.
  CMailCollection reloaded(folder_, mail_store());
  EXPECT_EQ(reloaded.get_Count(""), static_cast<int>(kTotal));
}

}  // namespace
}  // namespace fm
