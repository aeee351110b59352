/*
 * Unit tests for the file helpers and the event log. They cover the status each kind of read
 * failure maps to, that durable writes and renames leave only the intended names with the intended
 * permissions, and how listings and mount checks answer. Each test works in its own TempFolder,
 * which starts empty, so counts of folder entries start from zero.
 */
#include "platform/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/event_log.h"
#include "support/temp_folder.h"

namespace fm::platform {
namespace {

using test::TempFolder;

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file type
// bits, so a regular file compares equal to 0600. The stat result is not checked, so a failed call
// leaves the zeroed struct and gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ReadWholeFileTest, TellsMissingTooLargeAndErrorsApart) {
  TempFolder home;
  home.Write("five", "12345");
  // Starting from "stale" shows the output is replaced, not appended to.
  std::string out = "stale";
  EXPECT_EQ(ReadWholeFile(home / "five", out), ReadStatus::kOk);
  EXPECT_EQ(out, "12345");
  EXPECT_EQ(ReadWholeFile(home / "five", out, 5), ReadStatus::kOk);
  // With a limit of 4, the 5-byte file reports kTooLarge, and the output is emptied rather than
  // left holding the earlier read.
  EXPECT_EQ(ReadWholeFile(home / "five", out, 4), ReadStatus::kTooLarge);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ReadWholeFile(home / "none", out), ReadStatus::kMissing);
  // A path through a regular file counts as missing, while reading a folder itself is an error.
  EXPECT_EQ(ReadWholeFile(home / "five/below", out), ReadStatus::kMissing);
  EXPECT_EQ(ReadWholeFile(home.path(), out), ReadStatus::kError);
}

TEST(WriteFileDurableTest, ReplacesWholeAndLeavesNoTemporaryFiles) {
  TempFolder home;
  // The old content is longer than the new, which checks that the file is replaced whole and not
  // overwritten at its start.
  home.Write("f", "a much longer old content");
  ASSERT_TRUE(WriteFileDurable(home / "f", "new"));
  EXPECT_EQ(home.Read("f"), "new");
  EXPECT_EQ(ModeOf(home / "f"), 0600u);
  ASSERT_TRUE(WriteFileDurable(home / "g", std::string(1 << 20, 'x')));
  // Exactly the two entries f and g remain after a 1 MiB write, so no temporary file is left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 2);
  EXPECT_FALSE(WriteFileDurable(home / "missing/f", "x"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 2);
}

TEST(CreateNewFileTest, RefusesAnExistingName) {
  TempFolder home;
  EXPECT_TRUE(CreateNewFile(home / "n"));
  // errno is cleared first, so EEXIST can only come from the second, refused call.
  errno = 0;
  EXPECT_FALSE(CreateNewFile(home / "n"));
  EXPECT_EQ(errno, EEXIST);
}

TEST(TemporaryFileTest, HasNoNameAndIsUsable) {
  TempFolder home;
  UniqueFd fd = OpenTemporaryFile(home.path());
  ASSERT_TRUE(fd);
  EXPECT_TRUE(WriteAll(fd.get(), "scratch"));
  // The folder stays empty although the descriptor is open and has been written: the file never
  // gets a name there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 0);
}

TEST(MakeFoldersTest, CreatesParentsWithTheMode) {
  TempFolder home;
  ASSERT_TRUE(MakeFolders(home / "a/b/c"));
  EXPECT_EQ(ModeOf(home / "a"), 0700u);
  EXPECT_EQ(ModeOf(home / "a/b/c"), 0700u);
  EXPECT_TRUE(MakeFolders(home / "a/b/c"));
  home.Write("file", "");
  // A path below a regular file fails, and so does an empty path.
  EXPECT_FALSE(MakeFolders(home / "file/sub"));
  EXPECT_FALSE(MakeFolders(""));
}

TEST(RenameDurableTest, MovesAcrossFolders) {
  TempFolder home;
  home.Write("from/x.out", "m");
  std::filesystem::create_directories(home / "to");
  ASSERT_TRUE(RenameDurable(home / "from/x.out", home / "to/x.eml"));
  EXPECT_EQ(home.Read("to/x.eml"), "m");
  // The source is gone after the first move, so renaming it again fails.
  EXPECT_FALSE(RenameDurable(home / "from/x.out", home / "to/y"));
}

TEST(ListFilesTest, MatchesSuffixWithoutCaseAndSkipsFolders) {
  TempFolder home;
  home.Write("a.out", "");
  home.Write("b.OUT", "");
  home.Write("c.eml", "");
  std::filesystem::create_directories(home / "d.out");
  auto names = ListFilesWithSuffix(home.path(), ".out");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.out", "b.OUT"}));
  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(ListFilesWithSuffix(home / "missing", ".out").empty());
}

TEST(MountPointTest, KnowsRootsOfFileSystems) {
  TempFolder home;
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_TRUE(IsMountPoint("/proc"));
  EXPECT_FALSE(IsMountPoint(home.path()));
  EXPECT_FALSE(IsMountPoint(home / "missing"));
}

TEST(EventLogTest, OneEntryIsOneLineInTheFile) {
  TempFolder home;
  OpenEventLog("ferrymail-test", home / "events.log");
  ReportEvent(EventType::kError, "first\r\nsecond");
  ReportEventF(EventType::kInformation, "process started with %d handles", 7);
  const std::string log = home.Read("events.log");
  // CR and LF each become a space, so the entry reads "first  second" with two spaces and stays on
  // one line.
  EXPECT_NE(log.find("[error] first  second\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[information] process started with 7 handles\n"), std::string::npos) << log;
  // Exactly two newlines, one for each reported entry.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  OpenEventLog("ferrymail-test", "");
}

}  // namespace
}  // namespace fm::platform
