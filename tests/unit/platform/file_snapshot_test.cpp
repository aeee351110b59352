#include "platform/file_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace fm::platform {
namespace {

using test::TempFolder;

// Moves the file's modification time `seconds` into the past, as if it had been written
// long before: a copy read after that is one the cache keeps.
void Age(const std::string& path, int seconds) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  timespec times[2] = {info.st_atim, info.st_mtim};
  times[0].tv_sec -= seconds;
  times[1].tv_sec -= seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Overwrites the start of the file in place, as the record writers do: same inode, same
// size, new bytes.
void Overwrite(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string Read(const std::string& path) {
  std::string out;
  EXPECT_EQ(ReadFileCached(path, out), ReadStatus::kOk);
  return out;
}

TEST(ReadFileCachedTest, SeesEveryKindOfChangeAtTheNextRead) {
  TempFolder home;
  const std::string path = home.path() + "/record.dat";
  home.Write("record.dat", "first version");
  Age(path, 60);
  EXPECT_EQ(Read(path), "first version");
  EXPECT_EQ(Read(path), "first version");  // the kept copy

  // Rewritten in place at once, same size: the new times give it away.
  Overwrite(path, "other version");
  EXPECT_EQ(Read(path), "other version");
  // Rewritten again within the same instant as that read: a copy of a file that changed so
  // recently is never kept, so this one is read too.
  Overwrite(path, "third version");
  EXPECT_EQ(Read(path), "third version");

  // Replaced by another file under the same name, even with the old times.
  home.Write("new.dat", "fourth versio");
  Age(home.path() + "/new.dat", 60);
  std::filesystem::rename(home.path() + "/new.dat", path);
  EXPECT_EQ(Read(path), "fourth versio");

  std::filesystem::remove(path);
  std::string out = "left over";
  EXPECT_EQ(ReadFileCached(path, out), ReadStatus::kMissing);
  EXPECT_TRUE(out.empty());
  home.Write("record.dat", "back again, longer");
  EXPECT_EQ(Read(path), "back again, longer");
}

TEST(ReadFileCachedTest, KeepsTheLimitsOfReadWholeFile) {
  TempFolder home;
  home.Write("big.txt", std::string(100, 'x'));
  Age(home.path() + "/big.txt", 60);
  std::string out;
  EXPECT_EQ(ReadFileCached(home.path() + "/big.txt", out, 99), ReadStatus::kTooLarge);
  EXPECT_EQ(ReadFileCached(home.path() + "/big.txt", out, 100), ReadStatus::kOk);
  EXPECT_EQ(ReadFileCached(home.path() + "/big.txt", out, 99), ReadStatus::kTooLarge) << "a kept copy too";
  EXPECT_EQ(ReadFileCached(home.path(), out), ReadStatus::kError) << "a folder is no file";
  EXPECT_EQ(ReadFileCached(home.path() + "/big.txt/below", out), ReadStatus::kMissing);
}

TEST(ListFoldersCachedTest, FollowsFoldersComingAndGoing) {
  TempFolder home;
  std::filesystem::create_directories(home.path() + "/a.test");
  home.Write("file.txt", "not a folder");
  Age(home.path(), 60);
  std::vector<std::string> names;
  ASSERT_TRUE(ListFoldersCached(home.path(), names));
  EXPECT_EQ(names, std::vector<std::string>{"a.test"});
  ASSERT_TRUE(ListFoldersCached(home.path(), names));
  EXPECT_EQ(names, std::vector<std::string>{"a.test"});

  std::filesystem::create_directories(home.path() + "/B.test");
  ASSERT_TRUE(ListFoldersCached(home.path(), names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B.test", "a.test"}));
  std::filesystem::remove(home.path() + "/a.test");
  ASSERT_TRUE(ListFoldersCached(home.path(), names));
  EXPECT_EQ(names, std::vector<std::string>{"B.test"});
  EXPECT_FALSE(ListFoldersCached(home.path() + "/missing", names));
}

}  // namespace
}  // namespace fm::platform
