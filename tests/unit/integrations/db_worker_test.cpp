/*
 * Tests for CDbWorker, which runs queued DbStatements on a background connection in push order and
 * reconnects after a delay when the database is away. The connection string is read through a
 * callback, so flipping up_ between a working SQLite file and an unknown driver simulates an
 * outage. Report lines such as queue drops are collected in reports_. Pending, WaitIdle and
 * destruction are checked for what they land and how long they take.
 */
#include "integrations/db_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace fm {
namespace {

using namespace std::chrono_literals;

class DbWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("fm_dbworker_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    good_ = "Driver=SQLite3;Database=" + (folder_ / "events.db").string();
    // Each test gets a fresh file holding one two-column table.
    platform::OdbcConnection(good_).Execute("CREATE TABLE ev(n INTEGER, v TEXT)");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<CDbWorker> Worker(size_t capacity = 100000) {
    CDbWorker::Options options;
    // A short reconnect delay keeps catching up within the test timeouts.
    options.reconnect_delay = 20ms;
    options.capacity = capacity;
    return std::make_unique<CDbWorker>([this] { return up_ ? good_ : std::string("Driver=NoSuchDriver"); },
                                       [this](const std::string& line) { reports_ += line; }, options);
  }
  std::vector<platform::OdbcRow> Rows() { return platform::OdbcConnection(good_).Query("SELECT n, v FROM ev ORDER BY rowid"); }
  static DbStatement Insert(int n, std::string value) {
    // n is written into the SQL while the value is a bound parameter, so its text never enters the
    // statement.
    return {"INSERT INTO ev VALUES(" + std::to_string(n) + ", ?)", {std::move(value)}};
  }

  std::filesystem::path folder_;
  std::string good_;
  std::atomic<bool> up_{true};
  std::string reports_;
};

TEST_F(DbWorkerTest, StoresHostileValuesVerbatimAndSkipsAFailingStatement) {
  auto worker = Worker();
  // A quote, a backslash and an injection-shaped string must come back byte for byte.
  const char* values[] = {"o'brien", "back\\slash", "semi;colon'); DROP TABLE ev; --"};
  worker->Push(Insert(1, values[0]));
  // This references a table that does not exist; it must be skipped without holding back the rows
  // after it.
  worker->Push({"INSERT INTO missing_table VALUES(1)", {}});
  worker->Push(Insert(2, values[1]));
  worker->Push(Insert(3, values[2]));
  ASSERT_TRUE(worker->WaitIdle(10s));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][1], values[i]);
  }
}

TEST_F(DbWorkerTest, DatabaseDownAtStartCatchesUpInOrder) {
  up_ = false;
  auto worker = Worker();
  for (int i = 0; i < 50; ++i) worker->Push(Insert(i, "x"));
  // Gives the worker time to fail its first connection; nothing is lost meanwhile.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(worker->Pending(), 50u);
  up_ = true;
  ASSERT_TRUE(worker->WaitIdle(20s));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 50u);
  // Rows come back in push order.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rows[i][0], std::to_string(i));
}

TEST_F(DbWorkerTest, BoundedQueueCountsAndReportsDrops) {
  up_ = false;
  // With capacity 3, two of the five pushes are dropped while the database is down.
  auto worker = Worker(3);
  for (int i = 0; i < 5; ++i) worker->Push(Insert(i, "x"));
  EXPECT_EQ(worker->Pending(), 3u);
  up_ = true;
  ASSERT_TRUE(worker->WaitIdle(20s));
  EXPECT_EQ(Rows().size(), 3u);
  worker.reset();
  // The drop count is reported once, by the time the worker is destroyed.
  EXPECT_EQ(reports_, "dbconnector queue full: 2 statements dropped");
}

TEST_F(DbWorkerTest, StopLandsWhatIsQueuedButDoesNotWaitForAnUnreachableDatabase) {
  auto worker = Worker();
  for (int i = 0; i < 500; ++i) worker->Push(Insert(i, "x"));
  // Destruction with the database up runs all 500 queued statements first.
  worker.reset();
  EXPECT_EQ(Rows().size(), 500u);

  up_ = false;
  worker = Worker();
  worker->Push(Insert(1000, "x"));
  std::this_thread::sleep_for(100ms);  // the first attempt fails
  const auto start = std::chrono::steady_clock::now();
  // With the database unreachable, destruction gives up on the queued statement instead of
  // retrying, and returns within 2 s.
  worker.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(Rows().size(), 500u);
}

}  // namespace
}  // namespace fm
