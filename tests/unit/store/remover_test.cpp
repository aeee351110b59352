/*
 * Tests CRemover, which hides an expunged message at once and later deletes it, or a removed
 * account folder, on a worker thread that takes one step per interval given to its constructor.
 * InsertDeleted adds the message to an in-memory pending list that IsDeleted checks without regard
 * to case, and it leaves a .dem marker holding the path in the program's temp folder;
 * RemoveFolderLater leaves a .del marker instead. The worker deletes only targets inside the data
 * area and drops the marker whether or not it deletes. Markers left at shutdown are finished by
 * FinishPendingMessageDeletions, and filling the pending list ends the process.
 */
#include "store/remover.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/startup_repair.h"
#include "platform/file_util.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

// Quick enough that a few steps pass within the polls below.
constexpr auto kFast = 10ms;
// Long enough that the checks made right after a change come before the first step, even
// on a loaded machine under the sanitizers; short enough for the polls below.
constexpr auto kSoon = 300ms;
// Long enough that the worker never takes a step during a test.
constexpr auto kNever = std::chrono::hours(1);

// Polls every 5 ms for up to two seconds and returns false on timeout, so a stuck worker fails the
// test instead of hanging it.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RemoverTest : public ::testing::Test {
 protected:
  std::string Program() const { return home_ / "prog"; }
  std::string Data() const { return home_ / "data"; }
  std::vector<std::string> Markers(const char* suffix) const {
    return platform::ListFilesWithSuffix(home_ / "prog/temp", suffix);
  }

  test::TempFolder home_;
};

TEST_F(RemoverTest, ExpungedMessageIsHiddenAtOnceAndGoneSoonAfter) {
  home_.Write("data/example.com/ann/INBOX/1.eml", "Subject: x\r\n\r\nbody\r\n");
  const std::string message = home_ / "data/example.com/ann/INBOX/1.eml";
  CRemover remover(Program(), Data(), kSoon);

  remover.InsertDeleted(message);
  EXPECT_TRUE(remover.IsDeleted(message));
  std::string shouted = message;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(remover.IsDeleted(shouted)) << "the comparison ignores case";
  EXPECT_FALSE(remover.IsDeleted(home_ / "data/example.com/ann/INBOX/2.eml"));

  EXPECT_TRUE(WaitUntil([&] { return !platform::FileExists(message) && Markers(".dem").empty(); }));
  // Once the file is deleted, the message also leaves the pending list.
  EXPECT_TRUE(WaitUntil([&] { return !remover.IsDeleted(message); }));
  EXPECT_TRUE(platform::FolderExists(home_ / "data/example.com/ann/INBOX"));
}

TEST_F(RemoverTest, MessageOutsideTheDataAreaIsDroppedUntouched) {
  home_.Write("elsewhere/1.eml", "keep me");
  CRemover remover(Program(), Data(), kFast);

  remover.InsertDeleted(home_ / "elsewhere/1.eml");
  EXPECT_TRUE(
      WaitUntil([&] { return Markers(".dem").empty() && !remover.IsDeleted(home_ / "elsewhere/1.eml"); }));
  EXPECT_EQ(home_.Read("elsewhere/1.eml"), "keep me");
}

TEST_F(RemoverTest, FolderOutsideTheDataAreaIsKept) {
  home_.Write("elsewhere/{ann}/INBOX/1.eml", "keep me");
  // This path starts with the data folder's text, but its ".." leads to a sibling folder, and that
  // tree must be kept.
  home_.Write("data/../elsewhere2/{bob}/1.eml", "keep me too");
  CRemover remover(Program(), Data(), kFast);

  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "elsewhere/{ann}"));
  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "data/../elsewhere2/{bob}"));
  EXPECT_TRUE(WaitUntil([&] { return Markers(".del").empty(); }));
  EXPECT_EQ(home_.Read("elsewhere/{ann}/INBOX/1.eml"), "keep me");
  EXPECT_EQ(home_.Read("elsewhere2/{bob}/1.eml"), "keep me too");
}

TEST_F(RemoverTest, MarkerOfAFolderDeletedByHandIsDiscarded) {
  // The data folder exists but the marked folder never did; the marker still has to go.
  platform::MakeFolders(Data());
  CRemover remover(Program(), Data(), kFast);

  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "data/example.com/{ann}"));
  EXPECT_TRUE(WaitUntil([&] { return Markers(".del").empty(); }));
}

TEST_F(RemoverTest, EligibleFolderTreesAreRemoved) {
  home_.Write("data/example.com/{ann}/INBOX/1.eml", "one");
  home_.Write("data/example.com/{ann}/Sent/2.eml", "two");
  home_.Write("data/example.com/{ann}/user.dat", "record");
  // A data folder whose path lacks "/data/" qualifies by its prefix, which is
  // case-sensitive: "STORE" is another folder than "store".
  home_.Write("store/example.org/{bob}/INBOX/1.eml", "three");
  home_.Write("STORE/example.org/{bob}/INBOX/1.eml", "four");
  // store-old shares the text prefix "store" without being inside it, so it is kept too.
  home_.Write("store-old/{carl}/1.eml", "five");
  CRemover remover(Program(), home_ / "store", kFast);

  // {ann} lies under a folder called data that is not this remover's data folder, yet its tree is
  // removed while data/example.com stays.
  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "data/example.com/{ann}"));
  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "store/example.org/{bob}"));
  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "STORE/example.org/{bob}"));
  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "store-old/{carl}"));
  EXPECT_TRUE(WaitUntil([&] { return Markers(".del").empty(); }));

  EXPECT_FALSE(home_.Exists("data/example.com/{ann}"));
  EXPECT_TRUE(platform::FolderExists(home_ / "data/example.com"));
  EXPECT_FALSE(home_.Exists("store/example.org/{bob}"));
  EXPECT_TRUE(platform::FolderExists(home_ / "store/example.org"));
  EXPECT_EQ(home_.Read("STORE/example.org/{bob}/INBOX/1.eml"), "four");
  EXPECT_EQ(home_.Read("store-old/{carl}/1.eml"), "five");
}

TEST_F(RemoverTest, TheDataFolderItselfIsNeverRemoved) {
  home_.Write("store/example.org/user.dat", "record");
  // The data path has a trailing slash here, and the folder itself is still refused.
  CRemover remover(Program(), home_ / "store/", kFast);

  ASSERT_TRUE(remover.RemoveFolderLater(home_ / "store"));
  EXPECT_TRUE(WaitUntil([&] { return Markers(".del").empty(); }));
  EXPECT_EQ(home_.Read("store/example.org/user.dat"), "record");
}

TEST_F(RemoverTest, DestroyingTheRemoverIsPrompt) {
  const auto start = std::chrono::steady_clock::now();
  { CRemover remover(Program(), Data(), kNever); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(RemoverTest, PendingDeletionsSurviveARestart) {
  home_.Write("data/example.com/ann/INBOX/1.eml", "body");
  const std::string message = home_ / "data/example.com/ann/INBOX/1.eml";
  {
    CRemover remover(Program(), Data(), kNever);
    remover.InsertDeleted(message);
    EXPECT_TRUE(remover.IsDeleted(message));
  }
  ASSERT_TRUE(platform::FileExists(message)) << "the worker must not have taken a step";
  const std::vector<std::string> markers = Markers(".dem");
  ASSERT_EQ(markers.size(), 1u);
  // The marker's content is the message path, and no temporary file is left beside it.
  EXPECT_EQ(home_.Read("prog/temp/" + markers.front()), message);
  EXPECT_TRUE(Markers(".tmp").empty());

  CRemover restarted(Program(), Data(), kNever);
  // Pending entries are held only in memory, so a new remover knows none of them.
  EXPECT_FALSE(restarted.IsDeleted(message)) << "the pending list starts empty";
  // The startup pass reads the leftover marker, deletes the message and removes the marker.
  FinishPendingMessageDeletions(Program());
  EXPECT_FALSE(platform::FileExists(message));
  EXPECT_TRUE(Markers(".dem").empty());
}

// Runs in the death-test child: kMaxPending - 1 insertions, then a witness folder made on disk,
// then one more insertion that must end the process. The message files are never created, and with
// kNever the worker takes no step.
void FillThePendingList(const std::string& program, const std::string& data, const std::string& witness) {
  CRemover remover(program, data, kNever);
  for (std::size_t i = 1; i < CRemover::kMaxPending; ++i)
    remover.InsertDeleted(data + "/example.com/ann/INBOX/" + std::to_string(i) + ".eml");
  platform::MakeFolders(witness);
  remover.InsertDeleted(data + "/example.com/ann/INBOX/last.eml");
}

TEST_F(RemoverTest, TheFiftiethPendingDeletionEndsTheProcess) {
  const std::string witness = home_ / "reached-49";
  // The child must exit with code 72; an abort or a normal return would fail this check.
  EXPECT_EXIT(FillThePendingList(Program(), Data(), witness), testing::ExitedWithCode(72), "");
  EXPECT_TRUE(platform::FolderExists(witness)) << "49 pending deletions are allowed";
  // The parent sees the child's markers on disk: one per insertion, so the last marker is written
  // before the process ends.
  EXPECT_EQ(Markers(".dem").size(), CRemover::kMaxPending) << "every marker, the last included, was written";
}

}  // namespace
}  // namespace fm
