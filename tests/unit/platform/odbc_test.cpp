#include "platform/odbc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fm::platform {
namespace {

class OdbcSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("fm_odbc_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    file_ = (folder_ / "hooks.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Mode(OdbcConnection& db) { return *db.Query("PRAGMA journal_mode").at(0).at(0); }

  std::filesystem::path folder_;
  std::string file_;
};

TEST_F(OdbcSqliteTest, TransactionsKeepTheirJournalFile) {
  OdbcConnection db("Driver=SQLite3;Database=" + file_);
  EXPECT_EQ(Mode(db), "truncate");
  db.Execute("CREATE TABLE ev(n INTEGER)");
  struct stat first {};
  ASSERT_EQ(::stat((file_ + "-journal").c_str(), &first), 0);
  for (int i = 0; i < 3; ++i) {
    db.SetAutoCommit(false);
    db.Execute("INSERT INTO ev VALUES(?)", {std::to_string(i)});
    db.Commit();
  }
  struct stat after {};
  ASSERT_EQ(::stat((file_ + "-journal").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(*db.Query("SELECT COUNT(*) FROM ev").at(0).at(0), "3");
}

TEST_F(OdbcSqliteTest, AModeChosenByTheAdministratorStays) {
  {
    OdbcConnection setup("Driver=SQLite3;Database=" + file_);
    setup.Query("PRAGMA journal_mode=WAL");
  }
  OdbcConnection wal("Driver=SQLite3;Database=" + file_);
  EXPECT_EQ(Mode(wal), "wal");

  const std::string other = (folder_ / "other.db").string();
  OdbcConnection persist("Driver=SQLite3;Database=" + other + ";JournalMode=PERSIST");
  EXPECT_EQ(Mode(persist), "persist");
}

}  // namespace
}  // namespace fm::platform
