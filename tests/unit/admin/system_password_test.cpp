/*
 * Checks that the system password is stored as a salted hash in a fixed-size file only its owner
 * can read and write. It also checks how a wrong, missing or damaged file is answered.
 * SetSystemPassword writes the file under the given home folder. CheckSystemPassword reads it back
 * and answers match, mismatch or unavailable.
 */
#include "admin/system_password.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SystemPasswordTest, StoresOnlyASaltedHash) {
  TempFolder home;
  ASSERT_TRUE(SetSystemPassword(home.path(), "Secret-77"));
  const std::string first = ReadFile(SystemPasswordPath(home.path()));
  ASSERT_EQ(first.size(), kSystemPasswordFileSize);
  EXPECT_EQ(first.find("Secret-77"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(SystemPasswordPath(home.path()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(CheckSystemPassword(home.path(), "Secret-77", nullptr), SystemPasswordCheck::kMatch);
  EXPECT_EQ(CheckSystemPassword(home.path(), "secret-77", nullptr), SystemPasswordCheck::kMismatch);
  EXPECT_EQ(CheckSystemPassword(home.path(), "", nullptr), SystemPasswordCheck::kMismatch);

  ASSERT_TRUE(SetSystemPassword(home.path(), "Secret-77"));
  EXPECT_NE(ReadFile(SystemPasswordPath(home.path())), first) << "a fresh salt each time";
}

TEST(SystemPasswordTest, MissingOrDamagedFileLetsNoOneIn) {
  TempFolder home;
  // With no file at all the answer is kUnavailable, not kMismatch, so a caller can tell a missing
  // file from a wrong password.
  EXPECT_EQ(CheckSystemPassword(home.path(), "anything", nullptr), SystemPasswordCheck::kUnavailable);
  ASSERT_TRUE(SetSystemPassword(home.path(), "Secret-77"));
  const std::string path = SystemPasswordPath(home.path());
  std::string good = ReadFile(path);

  // Each damaged copy is written over the good file: cut to 20 bytes, made one byte longer, with
  // its first four bytes replaced, or with bytes 4 to 8 zeroed. Each must be reported unavailable
  // even with the right password.
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"short", good.substr(0, 20)},
      {"long", good + "x"},
      {"wrong magic", "XXXX" + good.substr(4)},
      {"zero iterations", good.substr(0, 4) + std::string(4, '\0') + good.substr(8)},
  };
  for (const auto& [name, bytes] : damaged) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(CheckSystemPassword(home.path(), "Secret-77", nullptr), SystemPasswordCheck::kUnavailable) << name;
  }
  // Setting refuses both an empty password and a 33-character one.
  EXPECT_FALSE(SetSystemPassword(home.path(), ""));
  EXPECT_FALSE(SetSystemPassword(home.path(), std::string(33, 'a')));
}

}  // namespace
}  // namespace fm
