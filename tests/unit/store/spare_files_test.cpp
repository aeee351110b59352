/*
 * Checks that a delivered queue file can be kept as a hidden spare in its own folder, and that the
 * next NewMessageFile created there reuses it, keeping its inode but none of its old bytes. Spares
 * stay in their own folder and are capped at kMaxSpareFiles. A file with a second hard link is
 * refused. An unpublished new file takes its spare away with it, and the startup repair deletes
 * spares a run left behind. The helpers give sorted names, inodes and file text.
 */
#include "store/spare_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/startup_repair.h"
#include "platform/file_util.h"
#include "store/new_message_file.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// Sorted so the comparisons do not depend on the order in which the directory is read.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Yields 0 when stat fails.
ino_t Inode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string Content(const std::string& path) {
  std::string text;
  platform::ReadWholeFile(path, text);
  return text;
}

// The old file is 9000 bytes, far longer than the new message, so the content check below shows
// the reused file was cut to the new length.
TEST(SpareFiles, ASpentFileCarriesTheNextMessageOfItsFolder) {
  test::TempFolder home;
  home.Write("queuel/01.out", std::string(9000, 'o'));
  const ino_t spent = Inode(home / "queuel/01.out");
  ASSERT_TRUE(KeepSpareFile(home / "queuel/01.out"));
  // Keeping renames 01.out to .spare-01.tmp in the same folder.
  EXPECT_EQ(Names(home.path() + "/queuel"), std::vector<std::string>{".spare-01.tmp"});

  // Another folder has no spares: its new file is a fresh one.
  std::filesystem::create_directories(home / "Inbox");
  EXPECT_EQ(TakeSpareFile(home / "Inbox"), "");

  {
    NewMessageFile file(home / "queuel");
    ASSERT_TRUE(file.Write("new message\r\n"));
    ASSERT_EQ(file.PublishAs(home / "queuel/02.eml"), NewMessageFile::Publish::kDone);
  }
  EXPECT_EQ(Names(home.path() + "/queuel"), std::vector<std::string>{"02.eml"});
  // Same inode: the spare became the published file rather than being copied into it.
  EXPECT_EQ(Inode(home / "queuel/02.eml"), spent);
  EXPECT_EQ(Content(home / "queuel/02.eml"), "new message\r\n");  // nothing of the old one is left
  EXPECT_EQ(TakeSpareFile(home / "queuel"), "");
}

// Destroyed without PublishAs, the new file leaves behind neither itself nor the spare it took.
TEST(SpareFiles, AnUnpublishedFileTakesItsSpareWithIt) {
  test::TempFolder home;
  home.Write("queue/01.out", "old");
  ASSERT_TRUE(KeepSpareFile(home / "queue/01.out"));
  {
    NewMessageFile file(home / "queue");
    ASSERT_TRUE(file.Write("half a message"));
  }
  EXPECT_TRUE(Names(home / "queue").empty());
}

TEST(SpareFiles, AFolderKeepsALimitedNumber) {
  test::TempFolder home;
  // Runs kMaxSpareFiles + 1 times; only the last call is refused, and its file stays where it was.
  for (std::size_t i = 0; i <= kMaxSpareFiles; ++i) {
    const std::string path = home / ("queuell/" + std::to_string(1000 + i) + ".out");
    home.Write("queuell/" + std::to_string(1000 + i) + ".out", "x");
    EXPECT_EQ(KeepSpareFile(path), i < kMaxSpareFiles) << i;
    EXPECT_EQ(platform::FileExists(path), i == kMaxSpareFiles) << i;
  }
  for (std::size_t i = 0; i < kMaxSpareFiles; ++i) EXPECT_NE(TakeSpareFile(home / "queuell"), "");
  EXPECT_EQ(TakeSpareFile(home / "queuell"), "");
}

TEST(SpareFiles, AFileWithAnotherNameIsNotKept) {
  test::TempFolder home;
  home.Write("queuel/01.out", "archived message");
  std::filesystem::create_directories(home / "archivetemp");
  std::filesystem::create_hard_link(home / "queuel/01.out", home / "archivetemp/a.eml");
  // Because the inode is shared with a second name, the file is not kept, and the other name keeps
  // its text.
  EXPECT_FALSE(KeepSpareFile(home / "queuel/01.out"));
  EXPECT_EQ(TakeSpareFile(home / "queuel"), "");
  EXPECT_EQ(Content(home / "archivetemp/a.eml"), "archived message");
}

TEST(SpareFiles, TheStartUpRepairDeletesWhatARunLeftBehind) {
  test::TempFolder home;
  home.Write("queuel/01.out", "delivered before the stop");
  home.Write("queuel/02.out", "claimed, not delivered");
  ASSERT_TRUE(KeepSpareFile(home / "queuel/01.out"));
  // 01.out became a spare before the stop, so the repair removes it, and 02.out comes back as
  // 02.eml.
  RecoverQueueFolders(home.path(), {});
  EXPECT_EQ(Names(home / "queuel"), std::vector<std::string>{"02.eml"});
}

}  // namespace
}  // namespace fm
