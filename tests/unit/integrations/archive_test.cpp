/*
 * Integration tests for CArchive against a real SQLite database reached through ODBC. Messages
 * handed over by path are kept in an "archivetemp" folder, loaded into fms_archive and
 * fms_archive_owner, and tried again when the database refuses them or is away. The fixture
 * creates both tables plus a trigger that aborts any insert whose subject is "refused", so one
 * message can fail while the rest load. Loading happens off the calling thread, so tests poll the
 * tables or call WaitIdle. They then read back Pending, the log files and spare files to see what
 * was kept, dropped or reused.
 */
#include "integrations/archive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "core/event_log.h"
#include "platform/event_log.h"
#include "platform/file_util.h"
#include "store/spare_files.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

// Builds message n with bob at the local domain as recipient and alice at another domain as
// sender, so each archived message has two owners. The Message-ID varies with n, so identities
// differ.
std::string Message(int n, std::string_view subject) {
  return "X-Rcpt-To: <bob@example.test>\r\nX-Originating-Sender: alice@other.test\r\nFrom: alice@other.test\r\n"
         "Subject: " + std::string(subject) + "\r\nMessage-ID: <" + std::to_string(n) + "@other.test>\r\n\r\nHi\r\n";
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database file lives in the test's temporary home, so each test starts with empty tables.
    db_ = "Driver=SQLite3;Database=" + home_.path() + "/archive.db";
    platform::OdbcConnection schema(db_);
    // A trigger refuses one subject, as a database refuses a value it cannot take.
    for (const char* sql :
         {"CREATE TABLE fms_archive (mail_messageid CHAR(40) PRIMARY KEY, mail_subject VARCHAR(255), "
          "mail_sender VARCHAR(128), source_ip VARCHAR(45), auth_user VARCHAR(128), is_spam INTEGER, "
          "mail_haslocaldomain INTEGER, is_delivery_report INTEGER, mail_datetime TIMESTAMP, mail_size INTEGER, "
          "mail_message BLOB, sha_hash CHAR(40), mail_headers TEXT, mail_bodytext TEXT, mail_hasattachment INTEGER)",
          "CREATE TABLE fms_archive_owner (owner_id INTEGER PRIMARY KEY AUTOINCREMENT, mail_messageid CHAR(40), "
          "mail_user VARCHAR(128), mail_domain VARCHAR(128), mail_datetime TIMESTAMP, is_localdomain INTEGER)",
          "CREATE TRIGGER refuse BEFORE INSERT ON fms_archive WHEN NEW.mail_subject = 'refused' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END"})
      schema.Execute(sql);
    // Enables the archive and points it at the test database through the config it reads.
    config_.SetString("archive/enabled", "1", false);
    config_.SetString("archive/connstr", db_, false);
  }
  std::unique_ptr<CArchive> Archive(std::size_t capacity = 100000) {
    // A short retry delay lets refused or unreachable loads be tried again within the tests'
    // polling time.
    ArchiveOptions options;
    options.retry_delay = 50ms;
    options.capacity = capacity;
    // Only example.test counts as a local domain, which is what sets mail_haslocaldomain and
    // is_localdomain.
    return std::make_unique<CArchive>(config_, log_, [](const std::string& domain) { return domain == "example.test"; },
                                      options);
  }
  std::string Write(int n, std::string_view subject) {
    // Each message is written as its own file, the way a queue hands it over.
    const std::string path = home_.path() + "/queued" + std::to_string(n) + ".out";
    std::ofstream(path, std::ios::binary) << Message(n, subject);
    return path;
  }
  std::size_t Rows(const char* table) {
    // Counts rows through a fresh connection, so it sees whatever the worker has committed.
    return platform::OdbcConnection(db_).Query(std::string("SELECT * FROM ") + table).size();
  }

  // Declaration order matters: config_ is built from home_'s path and log_ from config_, and
  // members are constructed in this order.
  test::TempFolder home_;
  CConfig config_{home_.path()};
  CEventLog log_{config_};
  std::string db_;
};

TEST_F(ArchiveTest, ARefusedMessageWaitsWhileTheOthersLoad) {
  auto archive = Archive();
  // Message 120 hits the trigger; the other 249 must still load.
  for (int n = 0; n < 250; ++n) archive->Add(Write(n, n == 120 ? "refused" : "fine"), "");
  // Polls up to 200 times at 50 ms, about 10 s, until the good messages are in.
  for (int i = 0; i < 200 && Rows("fms_archive") < 249; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Rows("fms_archive"), 249u);
  // Two owners per message: alice appears in From and X-Originating-Sender but counts once, and
  // bob is the other.
  EXPECT_EQ(Rows("fms_archive_owner"), 249u * 2);
  EXPECT_EQ(archive->Pending(), 1u);  // still in "archivetemp", tried again later
  EXPECT_EQ(platform::ListFilesWithSuffix(home_.path() + "/archivetemp", ".eml").size(), 1u);
}

TEST_F(ArchiveTest, BoundedWhileTheDatabaseIsAwayAndNothingLostWhenItReturns) {
  // Event-log lines go to a file so the drop report can be read back after the archive is gone.
  platform::OpenEventLog("unit_integrations", home_.path() + "/events.log");
  config_.SetString("archive/connstr", "Driver=NoSuchDriver", false);
  // With capacity 10 and an unknown driver, the first 10 messages wait and the other 5 are
  // dropped.
  auto archive = Archive(10);
  for (int n = 0; n < 15; ++n) archive->Add(Write(n, "fine"), "");
  EXPECT_EQ(archive->Pending(), 10u);
  // Restoring the connection string is enough for the waiting messages to load on a later retry.
  config_.SetString("archive/connstr", db_, false);
  EXPECT_TRUE(archive->WaitIdle(20s));
  EXPECT_EQ(Rows("fms_archive"), 10u);
  // The archive is destroyed and the event log closed (empty path) before reading, so every report
  // line is on disk.
  archive.reset();
  platform::OpenEventLog("unit_integrations", "");
  std::ifstream in(home_.path() + "/events.log");
  const std::string events((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int dropped = 0;
  const std::string_view line = "archive queue full: ";
  // Sums the counts on every "archive queue full: " line, since drops may be reported over several
  // lines; the total must be 5.
  for (std::size_t at = events.find(line); at != std::string::npos; at = events.find(line, at + 1))
    dropped += std::atoi(events.c_str() + at + line.size());
  EXPECT_EQ(dropped, 5) << events;
}

TEST_F(ArchiveTest, SpamMarkAfterTheMessageWasHandedOver) {
  auto archive = Archive();
  const std::string path = Write(1, "fine");
  archive->Add(path, "");
  // The mark arrives as a header whose subject carries the leading tag. Because the tag does not
  // change the identity, the mark matches message 1 even while it is still waiting to load.
  archive->MarkSpam(Message(1, "*SPAM* fine"));
  ASSERT_TRUE(archive->WaitIdle(20s));
  auto rows = platform::OdbcConnection(db_).Query("SELECT is_spam, mail_haslocaldomain FROM fms_archive");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  // bob at example.test makes the message local.
  EXPECT_EQ(rows[0][1], "1");
}

TEST_F(ArchiveTest, SpamMarksLandWhileAnotherMessageIsRefused) {
  auto archive = Archive();
  archive->Add(Write(1, "refused"), "");
  archive->Add(Write(2, "fine"), "");
  // Message 2 is marked while message 1 keeps failing; the mark must still reach message 2's row.
  archive->MarkSpam(Message(2, "fine"));
  const auto spam = [&] {
    return platform::OdbcConnection(db_).Query("SELECT mail_subject FROM fms_archive WHERE is_spam = 1");
  };
  for (int i = 0; i < 200 && spam().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(spam().size(), 1u);
  EXPECT_EQ(spam()[0][0], "fine");
  EXPECT_EQ(archive->Pending(), 1u);  // the refused one, tried again later
}

TEST_F(ArchiveTest, AMissingFolderIsReportedAndHoldsNoPlace) {
  auto archive = Archive();
  // Removing the folder after construction makes storing the file in Add fail.
  ASSERT_TRUE(std::filesystem::remove(home_.path() + "/archivetemp"));
  archive->Add(Write(1, "fine"), "");
  // A message that could not be stored takes no place in the queue.
  EXPECT_EQ(archive->Pending(), 0u);
  // Flushes the journal so the failure line is on disk under home/log.
  log_.Flush();
  std::string journals;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() + "/log")) {
    std::ifstream in(entry.path());
    journals.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(journals.find("archive creates file failed!"), std::string::npos) << journals;
}

// The queue deletes its file once delivered, usually before the worker loads it: the
// archive's own name for the file (a link, or a copy from another file system) keeps it.
TEST_F(ArchiveTest, KeepsTheMessageAfterTheQueueDeletedItsFile) {
  struct Folder {
    // /dev/shm is usually a different file system from the temp home, so a link is impossible
    // there and the archive must copy.
    std::string path = "/dev/shm/fm-archive-test-" + std::to_string(getpid());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() { std::filesystem::remove_all(path); }
  } other_file_system;
  struct stat here {}, there {};
  ASSERT_EQ(stat(home_.path().c_str(), &here), 0);
  ASSERT_EQ(stat(other_file_system.path.c_str(), &there), 0);
  auto archive = Archive();
  std::size_t n = 0;
  for (const std::string& folder : {home_.path(), other_file_system.path}) {
    // If both folders share a device, the second round would repeat the first, so it is skipped.
    if (n > 0 && here.st_dev == there.st_dev) continue;
    const std::string path = folder + "/queued.out";
    std::ofstream(path, std::ios::binary) << Message(static_cast<int>(n), "fine");
    archive->Add(path, "");
    // The queue's file is gone before loading, so only the archive's own name for it keeps the
    // content.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(archive->WaitIdle(20s));
    auto rows =
        platform::OdbcConnection(db_).Query("SELECT CAST(mail_message AS TEXT) FROM fms_archive ORDER BY rowid");
    // Each round adds one row, and rows are read in insertion order, so the last one is this
    // round's message.
    ASSERT_EQ(rows.size(), n + 1) << folder;
    EXPECT_EQ(rows.back()[0], Message(static_cast<int>(n), "fine")) << folder;
    ++n;
  }
}

// The queue's file goes back to its folder as a spare once archived, so a message with the
// archive on makes and frees no inode either.
TEST_F(ArchiveTest, AnArchivedLinkGoesBackToItsQueueFolderAsASpare) {
  const std::string queue = home_.path() + "/queuel";
  std::filesystem::create_directories(queue);
  const std::string path = queue + "/01.out";
  std::ofstream(path, std::ios::binary) << Message(1, "fine");
  // The inode is kept to show later that the same file came back, not a new one.
  struct stat queued {};
  ASSERT_EQ(stat(path.c_str(), &queued), 0);
  auto archive = Archive();
  // The second argument names the queue folder the file returns to as a spare.
  archive->Add(path, queue);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(archive->WaitIdle(20s));
  EXPECT_EQ(platform::OdbcConnection(db_).Query("SELECT sha_hash FROM fms_archive").size(), 1u);
  const std::string spare = TakeSpareFile(queue);
  struct stat kept {};
  ASSERT_EQ(stat(spare.c_str(), &kept), 0) << spare;
  EXPECT_EQ(kept.st_ino, queued.st_ino);
  // Only one spare was returned, so a second take finds none.
  EXPECT_EQ(TakeSpareFile(queue), "");
}

}  // namespace
}  // namespace fm
