/*
 * Tests the flag overlay and the two functions that combine it with the flags stored in a message
 * file. The overlay is a table keyed by path, with paths compared without regard to case. It holds
 * at most kMaxEntries entries and ends the process when a new path would go past that limit.
 * ReadMessageFlags takes an overlay entry before the file's own flags. WriteMessageFlags drops the
 * entry once the file takes the write, and keeps the flags in the overlay when the file cannot
 * hold them. Each test builds its own overlay, so no state passes between tests.
 */
#include "store/mail_flags.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "store/mail.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// Single-bit values that the tests combine with |; Get and ReadMessageFlags must return the exact
// combination, for example kSeen | kFlagged gives 9.
constexpr int kSeen = 0x01;
constexpr int kAnswered = 0x02;
constexpr int kFlagged = 0x08;

// This message has no "X-Mime-Parser" line, so stored as it is its flags read as -1.
// BuildStoredMessage adds that line, which gives the file a place to keep flags.
const std::string kMessage =
    "Date: Sun, 6 Dec 2026 23:00:00 +0000\r\n"
    "Subject: Hello\r\n"
    "\r\n"
    "body text\r\n";

TEST(MailFlagsTest, UnknownPathIsNotFound) {
  CMailFlags overlay;
  // found starts as true so the test shows that Get itself clears it. A miss returns 0 and reports
  // the absence only through found.
  bool found = true;
  EXPECT_EQ(overlay.Get("/data/a/INBOX/1.eml", found), 0);
  EXPECT_FALSE(found);
}

TEST(MailFlagsTest, PathsCompareWithoutCase) {
  CMailFlags overlay;
  overlay.Set("/data/example.com/ann/INBOX/0202612070137220000.1.eml", kSeen);
  bool found = false;
  EXPECT_EQ(overlay.Get("/DATA/Example.COM/ann/inbox/0202612070137220000.1.EML", found), kSeen);
  EXPECT_TRUE(found);

  // Set with a path that differs only in case overwrites the existing entry instead of adding a
  // second one.
  overlay.Set("/data/EXAMPLE.com/ann/INBOX/0202612070137220000.1.eml", kSeen | kFlagged);
  EXPECT_EQ(overlay.Count(), 1u) << "a differently cased path replaces the entry";
  EXPECT_EQ(overlay.Get("/data/example.com/ann/INBOX/0202612070137220000.1.eml", found), kSeen | kFlagged);

  overlay.Remove("/data/example.com/ANN/INBOX/0202612070137220000.1.eml");
  EXPECT_EQ(overlay.Count(), 0u);
  overlay.Get("/data/example.com/ann/INBOX/0202612070137220000.1.eml", found);
  EXPECT_FALSE(found);
}

TEST(MailFlagsTest, RemovingAnUnknownPathChangesNothing) {
  CMailFlags overlay;
  overlay.Set("/a.eml", kSeen);
  overlay.Remove("/b.eml");
  EXPECT_EQ(overlay.Count(), 1u);
}

// Each path differs only by its index, 0 to entries - 1, so "/data/INBOX/7.eml" is already present
// once more than seven entries are filled.
void FillTable(CMailFlags& overlay, std::size_t entries) {
  for (std::size_t i = 0; i < entries; ++i) overlay.Set("/data/INBOX/" + std::to_string(i) + ".eml", kSeen);
}

TEST(MailFlagsTest, AFullTableStillTakesChangesToItsEntries) {
  CMailFlags overlay;
  FillTable(overlay, CMailFlags::kMaxEntries);
  // The table is already full, but this path is present, so Set replaces its value without needing
  // a free place. Get then finds it through the lower-case "inbox".
  overlay.Set("/data/INBOX/7.eml", kAnswered);
  EXPECT_EQ(overlay.Count(), CMailFlags::kMaxEntries);
  bool found = false;
  EXPECT_EQ(overlay.Get("/data/inbox/7.eml", found), kAnswered);

  // Remove frees one place, so the next new path fits and Count returns to kMaxEntries.
  overlay.Remove("/data/INBOX/7.eml");
  overlay.Set("/data/INBOX/new.eml", kSeen);
  EXPECT_EQ(overlay.Count(), CMailFlags::kMaxEntries) << "a freed place can be taken again";
}

// Runs inside the death test's child process. The extra path is new, so it would need kMaxEntries
// + 1 entries.
void OverfillTable() {
  CMailFlags overlay;
  FillTable(overlay, CMailFlags::kMaxEntries);
  overlay.Set("/data/INBOX/one-too-many.eml", kSeen);
}

TEST(MailFlagsDeathTest, OneEntryBeyondTheLimitEndsTheProcess) {
  // Status 73 is the flag-table reason of docs/exit-codes.md.
  EXPECT_EXIT(OverfillTable(), testing::ExitedWithCode(73), "");
}

class MessageFlagsTest : public ::testing::Test {
 protected:
  // Writes the content into the temporary folder and opens it from there; the result is null when
  // CMail::Open fails.
  std::unique_ptr<CMail> Open(const std::string& name, const std::string& content) {
    folder_.Write(name, content);
    return CMail::Open(folder_ / name);
  }
  test::TempFolder folder_;
  CMailFlags overlay_;
};

TEST_F(MessageFlagsTest, ReadsTheFileWhenTheOverlayHasNothing) {
  auto mail = Open("0202612070137220000.1.eml", BuildStoredMessage(kMessage, kSeen | kAnswered));
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(ReadMessageFlags(*mail, overlay_), kSeen | kAnswered);
}

TEST_F(MessageFlagsTest, TheOverlayComesBeforeTheFile) {
  auto mail = Open("0202612070137220000.1.eml", BuildStoredMessage(kMessage, kSeen));
  ASSERT_NE(mail, nullptr);
  std::string path = mail->get_Path();
  // Upper-casing the whole path shows that ReadMessageFlags looks up the overlay without regard to
  // case.
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  overlay_.Set(path, kFlagged);
  EXPECT_EQ(ReadMessageFlags(*mail, overlay_), kFlagged);
}

TEST_F(MessageFlagsTest, AWriteToTheFileClearsTheOverlay) {
  auto mail = Open("0202612070137220000.1.eml", BuildStoredMessage(kMessage, 0));
  ASSERT_NE(mail, nullptr);
  // Plants a stale overlay entry; the successful write to the file must remove it, so that file
  // and overlay agree.
  overlay_.Set(mail->get_Path(), kAnswered);

  EXPECT_TRUE(WriteMessageFlags(*mail, kSeen | kFlagged, overlay_));
  EXPECT_EQ(overlay_.Count(), 0u);
  EXPECT_EQ(ReadMessageFlags(*mail, overlay_), kSeen | kFlagged);
  // A fresh open reads from disk, which proves the flags reached the file and not only the
  // in-memory mail.
  auto reopened = CMail::Open(mail->get_Path());
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->get_Flags(), kSeen | kFlagged);
}

TEST_F(MessageFlagsTest, FlagsTheFileCannotTakeGoToTheOverlay) {
  // A message that never got its "X-Mime-Parser" line has nowhere to keep
  // flags.
  auto mail = Open("0202612070137220000.2.eml", kMessage);
  ASSERT_NE(mail, nullptr);
  ASSERT_EQ(mail->get_Flags(), -1);

  // The return value is false because the file could not take the flags, yet the flags are still
  // kept, in the overlay.
  EXPECT_FALSE(WriteMessageFlags(*mail, kSeen, overlay_));
  EXPECT_EQ(overlay_.Count(), 1u);
  EXPECT_EQ(ReadMessageFlags(*mail, overlay_), kSeen);
  EXPECT_EQ(folder_.Read("0202612070137220000.2.eml"), kMessage) << "the file is left alone";

  EXPECT_FALSE(WriteMessageFlags(*mail, kSeen | kAnswered, overlay_));
  EXPECT_EQ(overlay_.Count(), 1u) << "the entry is replaced, not added again";
  EXPECT_EQ(ReadMessageFlags(*mail, overlay_), kSeen | kAnswered);
}

}  // namespace
}  // namespace fm
