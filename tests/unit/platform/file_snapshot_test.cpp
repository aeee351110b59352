#include "platform/file_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/file_util.h"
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

TEST(LookupScopeTest, OneLookPerStepAndItsOwnWritesSeenAtOnce) {
  TempFolder home;
  const std::string path = home.path() + "/user.dat";
  home.Write("user.dat", "enabled");
  Age(path, 60);
  {
    const LookupScope step;
    EXPECT_EQ(Read(path), "enabled");
    // Another process rewrites the record while the step runs: the step keeps the view it
    // started with, as if it had read the record once and passed it along.
    home.Write("user.dat", "disabled");
    Age(path, 60);
    EXPECT_EQ(Read(path), "enabled");
    {
      const LookupScope nested;  // a nested scope shares the outer one's view
      EXPECT_EQ(Read(path), "enabled");
    }
    EXPECT_EQ(Read(path), "enabled");
    // What the step writes itself through the helpers it reads back at once.
    ASSERT_TRUE(WriteFileDurable(path, "written by the step"));
    EXPECT_EQ(Read(path), "written by the step");
  }
  home.Write("user.dat", "next step");
  EXPECT_EQ(Read(path), "next step") << "the next step looks again";
}

TEST(LookupMemoTest, StepsOfOneTaskShareOneLook) {
  TempFolder home;
  const std::string path = home.path() + "/domain.dat";
  home.Write("domain.dat", "enabled");
  LookupMemo transaction;
  {
    const LookupScope recipient_check(transaction);
    EXPECT_EQ(Read(path), "enabled");
  }
  home.Write("domain.dat", "disabled");
  {
    const LookupScope end_of_data(transaction);
    EXPECT_EQ(Read(path), "enabled") << "the same transaction";
  }
  // Handed on with the queued message: its delivery starts from the same view, once.
  HandOnLookups("02026121300000000001", std::move(transaction));
  LookupMemo delivery = TakeLookups("02026121300000000001");
  {
    const LookupScope step(delivery);
    EXPECT_EQ(Read(path), "enabled");
  }
  LookupMemo again = TakeLookups("02026121300000000001");
  {
    const LookupScope step(again);
    EXPECT_EQ(Read(path), "disabled") << "taken once only";
  }
  LookupMemo next_transaction;
  const LookupScope sender_check(next_transaction);
  EXPECT_EQ(Read(path), "disabled");
}

// A settings folder as a case: what exists before the step, what appears between steps,
// and what a read of setting `name` gives in the second step.
struct SettingCase {
  const char* label;
  bool folder_before;
  const char* file_before;  // null: none
  bool age_folder;
  const char* file_after;   // created between the steps; null: none
  ReadStatus expected;
  const char* content;
};

TEST(ReadFileInFolderCachedTest, MissingFolderOrListingAnswersAndNewFilesAreSeen) {
  const SettingCase cases[] = {
      {"no folder", false, nullptr, false, nullptr, ReadStatus::kMissing, ""},
      {"folder made, file written", false, nullptr, false, "safelist.txt", ReadStatus::kOk, "new"},
      {"quiet folder without it", true, "contacts.txt", true, nullptr, ReadStatus::kMissing, ""},
      {"quiet folder, file added", true, "contacts.txt", true, "safelist.txt", ReadStatus::kOk, "new"},
      {"busy folder without it", true, "contacts.txt", false, nullptr, ReadStatus::kMissing, ""},
      {"present all along", true, "safelist.txt", true, nullptr, ReadStatus::kOk, "old"},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder home;
    const std::string folder = home.path() + "/config";
    if (c.folder_before) {
      std::filesystem::create_directories(folder);
      if (c.file_before != nullptr) home.Write(std::string("config/") + c.file_before, "old");
      if (c.age_folder) Age(folder, 60);
    }
    std::string out;
    {
      const LookupScope first;
      ReadFileInFolderCached(folder, "safelist.txt", out);
      ReadFileInFolderCached(folder, "safelist.txt", out);
    }
    if (c.file_after != nullptr) {
      std::filesystem::create_directories(folder);
      home.Write(std::string("config/") + c.file_after, "new");
      // Even with the folder's modification time put back, its change time moves.
      Age(folder, 60);
    }
    const LookupScope second;
    EXPECT_EQ(ReadFileInFolderCached(folder, "safelist.txt", out), c.expected);
    EXPECT_EQ(out, c.content);
  }
}

}  // namespace
}  // namespace fm::platform
