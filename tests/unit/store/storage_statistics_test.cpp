/*
 * Runs the background CStorageStatistics worker with fixed clocks and a 20 ms interval. When its
 * schedule is due, it writes the report into the program's log folder; when the current window has
 * already run, it writes nothing. Each worker stops when its block ends.
 */
#include "store/storage_statistics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "store/domain_collection.h"
#include "store_fixture.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

// 03:00 local time today: inside the night window.
std::chrono::system_clock::time_point NightTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_hour = 3;
  local.tm_min = 0;
  local.tm_sec = 0;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST(StorageStatisticsTest, WritesTheReportWhenDueAndOnlyThen) {
  test::StoreFixture fixture;
  CDomainCollection domains(fixture.store());
  ASSERT_NE(domains.Add("example.org", 0, 0, 0, 1, 0, "", 0x40), nullptr);
  const auto night = NightTime();
  {
    // A last run two days back falls on a different day, so the schedule is due at once.
    CStorageStatSchedule due(night - 48h, [night] { return night; });
    CStorageStatistics worker(fixture.store(), std::move(due), 20ms);
    // Polls for the report for up to 200 × 10 ms = 2 s.
    for (int i = 0; i < 200 && !fixture.home().Exists("prog/log/storage_stat.log"); ++i)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(fixture.home().Read("prog/log/storage_stat.log").find("domain: example.org\r\n"), std::string::npos);

  test::StoreFixture quiet;
  {
    CStorageStatSchedule not_due(night, [night] { return night + 1h; });  // same window, already ran
    CStorageStatistics worker(quiet.store(), std::move(not_due), 20ms);
    // Waits for five of the worker's 20 ms intervals, then checks that no report appeared.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(quiet.home().Exists("prog/log/storage_stat.log"));
}

}  // namespace
}  // namespace fm
