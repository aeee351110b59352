/*
 * Tests the ODBC connection against the SQLite3 driver in a temporary folder. By default the
 * journal mode is truncate, so commits reuse one journal file. Values are bound as text, blob or
 * integer according to two bit masks. A mode already set on the database, or one named in the
 * connection string, is kept.
 */
#include "platform/odbc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_folder.h"

namespace fm::platform {
namespace {

class OdbcSqliteTest : public ::testing::Test {
 protected:
  // Takes the first column of the first row; at() throws if the result is empty.
  std::string Mode(OdbcConnection& db) { return *db.Query("PRAGMA journal_mode").at(0).at(0); }

  test::TempFolder folder_;
  std::string file_ = folder_ / "hooks.db";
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
  // The same inode with size zero after three commits shows the journal was truncated, not deleted
  // and recreated.
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(*db.Query("SELECT COUNT(*) FROM ev").at(0).at(0), "3");
}

// A column without a declared type keeps whatever type the value was bound with.
TEST_F(OdbcSqliteTest, ValuesAreBoundAsTextBytesOrIntegersAsAsked) {
  OdbcConnection db("Driver=SQLite3;Database=" + file_);
  db.Execute("CREATE TABLE v(a, b, c)");
  // The first mask marks parameters bound as bytes and the second marks integers, lowest bit
  // first: 0b010 makes b a blob and 0b101 makes a and c integers, so c + 1 gives -6.
  db.Execute("INSERT INTO v VALUES(?, ?, ?)", {"42", "42", "-7"}, 0b010, 0b101);
  const auto row = db.Query("SELECT typeof(a), typeof(b), typeof(c), c + 1 FROM v").at(0);
  EXPECT_EQ(*row.at(0), "integer");
  EXPECT_EQ(*row.at(1), "blob");
  EXPECT_EQ(*row.at(2), "integer");
  EXPECT_EQ(*row.at(3), "-6");
  // Digits without the flag stay text; so does a flagged value that is no number.
  db.Execute("INSERT INTO v VALUES(?, NULL, ?)", {"42", "4x"}, 0, 0b10);
  const auto text = db.Query("SELECT typeof(a), typeof(c) FROM v WHERE b IS NULL").at(0);
  EXPECT_EQ(*text.at(0), "text");
  EXPECT_EQ(*text.at(1), "text");
}

TEST_F(OdbcSqliteTest, AModeChosenByTheAdministratorStays) {
  {
    OdbcConnection setup("Driver=SQLite3;Database=" + file_);
    // SQLite stores WAL mode in the database file itself, so the next connection finds it and must
    // not reset it.
    setup.Query("PRAGMA journal_mode=WAL");
  }
  OdbcConnection wal("Driver=SQLite3;Database=" + file_);
  EXPECT_EQ(Mode(wal), "wal");

  const std::string other = folder_ / "other.db";
  // A JournalMode attribute in the connection string replaces the default truncate.
  OdbcConnection persist("Driver=SQLite3;Database=" + other + ";JournalMode=PERSIST");
  EXPECT_EQ(Mode(persist), "persist");
}

}  // namespace
}  // namespace fm::platform
