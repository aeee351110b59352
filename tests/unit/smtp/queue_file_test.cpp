/*
 * Tests CQueueFile through Open, a first Write, then WriteData on client data until Complete
 * reports the end mark. Afterwards the message is read with ReadAll or ViewAll, changed with
 * ReplaceFront, and finished with Commit or Abort. The fixture seeds each queue folder with a
 * .keep file so QueuedFiles can count what Commit stored. Feed splits the data into pieces,
 * showing that end-mark and dot handling do not depend on receive boundaries, and returns the
 * bytes after the mark.
 */
#include "smtp/queue_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_util.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

class QueueFileTest : public ::testing::Test {
 protected:
  QueueFileTest() : queue_(home_.path()) {
    for (const char* folder : {"queue", "queue1", "queue2", "queue3", "queuel", "queuell", "q1", "q2", "q3", "q4", "q5",
                               "q6", "q7", "q8", "q9", "q10"})
      home_.Write(std::string(folder) + "/.keep", "");
  }
  // Subtracts one per folder for the .keep file the constructor wrote.
  int QueuedFiles() const {
    int count = 0;
    for (const char* folder : {"queue", "queue1", "queue2", "queue3", "queuel", "queuell", "q1", "q2", "q3", "q4",
                               "q5", "q6", "q7", "q8", "q9", "q10"})
      count += static_cast<int>(platform::ListFilesWithSuffix(home_ / folder, "").size()) - 1;
    return count;
  }
  // Feeds `data` as client data in pieces of `piece` bytes; returns what was not taken.
  std::string Feed(const std::string& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      bool failed = false;
      const std::string chunk = data.substr(at, piece);
      const std::size_t used = queue_.WriteData(chunk, failed);
      EXPECT_FALSE(failed);
      // used is how much of the chunk went into the message. The rest of that chunk and all later
      // data are what the client sent after the end mark. std::min keeps substr's start within
      // data when the piece reaches the end.
      if (queue_.Complete()) return chunk.substr(used) + data.substr(std::min(data.size(), at + piece));
    }
    return {};
  }

  test::TempFolder home_;
  CQueueFile queue_;
};

TEST_F(QueueFileTest, EndMarkInAnyPieceSizeAndWhatFollowsIt) {
  // The client doubles the dot of a line that begins with one; the queue keeps the real line.
  const std::string message = "Subject: x\r\n\r\n..one\r\nline. two\r\n...three\r\n";
  // Sizes 1 to 7 put the CRLF.CRLF mark across piece edges at different offsets; 4096 takes the
  // whole message in one piece.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 4096u}) {
    queue_.Open(false, 3);
    ASSERT_TRUE(queue_.Write("X-Server: 1\r\n"));
    EXPECT_EQ(Feed(message + ".\r\nQUIT\r\n", piece), "QUIT\r\n") << piece;
    ASSERT_TRUE(queue_.Complete());
    std::string all;
    ASSERT_TRUE(queue_.ReadAll(all));
    // Each leading dot the client doubled is halved, a dot inside a line stays, and the end mark
    // is not stored.
    EXPECT_EQ(all, "X-Server: 1\r\nSubject: x\r\n\r\n.one\r\nline. two\r\n..three\r\n") << piece;
    platform::MappedFile mapping;
    std::string_view view;
    ASSERT_TRUE(queue_.ViewAll(mapping, view));
    EXPECT_EQ(view, all) << piece;
    EXPECT_FALSE(queue_.BareLineEndSeen());
  }
}

TEST_F(QueueFileTest, LargeMessagesSpillAndCommitWhole) {
  queue_.Open(true, 4);
  ASSERT_TRUE(queue_.Write("X-Server: 1\r\n"));
  // Three times kSpillBytes makes the data large enough to spill. With this Open, the commit path
  // must fall in queuel or queuell.
  const std::string body(CQueueFile::kSpillBytes * 3, 'b');
  EXPECT_EQ(Feed("Subject: big\r\n\r\n" + body + "\r\n.\r\n", 8192), "");
  // Replaces the first 13 bytes, "X-Server: 1\r\n", with a longer line. Both the mapping and the
  // committed file must show it.
  ASSERT_TRUE(queue_.ReplaceFront(std::string("X-Server: 1\r\n").size(), "X-Server: longer\r\n"));
  {
    // The end-of-data checks look at the spilled file through a mapping of what is there now.
    platform::MappedFile mapping;
    std::string_view view;
    ASSERT_TRUE(queue_.ViewAll(mapping, view));
    EXPECT_TRUE(mapping.Mapped());
    EXPECT_TRUE(view == "X-Server: longer\r\nSubject: big\r\n\r\n" + body + "\r\n");
  }
  EXPECT_EQ(QueuedFiles(), 0) << "nothing shows under a queue name before the commit";
  const std::string path = queue_.Commit();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.find("/queuel/") != std::string::npos || path.find("/queuell/") != std::string::npos) << path;
  std::string stored;
  ASSERT_EQ(platform::ReadWholeFile(path, stored), platform::ReadStatus::kOk);
  EXPECT_TRUE(stored == "X-Server: longer\r\nSubject: big\r\n\r\n" + body + "\r\n");
  EXPECT_EQ(QueuedFiles(), 1);
}

// Commit on a message without its end mark returns an empty path. Abort after a complete message
// also leaves every queue folder empty.
TEST_F(QueueFileTest, AbortedAndIncompleteMessagesLeaveNothing) {
  queue_.Open(false, 1);
  Feed("Subject: half\r\n\r\n" + std::string(CQueueFile::kSpillBytes * 2, 'h'), 8192);
  EXPECT_TRUE(queue_.Commit().empty()) << "an incomplete message cannot be queued";
  queue_.Open(false, 1);
  Feed("Subject: dropped\r\n\r\nbody\r\n.\r\n", 100);
  queue_.Abort();
  EXPECT_EQ(QueuedFiles(), 0);
}

// Forty commits must give forty files, so no commit may reuse another's name.
TEST_F(QueueFileTest, NamesNeverCollide) {
  for (int i = 0; i < 40; ++i) {
    queue_.Open(false, 0);
    Feed("Subject: n\r\n\r\nbody\r\n.\r\n", 100);
    ASSERT_FALSE(queue_.Commit().empty());
  }
  EXPECT_EQ(QueuedFiles(), 40);
}

// LF-only header lines, even though the end mark uses CRLF, must be reported.
TEST_F(QueueFileTest, BareLineEndsAreNoticed) {
  queue_.Open(false, 0);
  Feed("Subject: bare\n\nbody\r\n.\r\n", 3);
  EXPECT_TRUE(queue_.BareLineEndSeen());
}

}  // namespace
}  // namespace fm
