/*
 * Tests when the storage statistics report is due, how its schedule starts and advances, how sizes
 * are printed, what the report holds, how a mailbox is measured, and how old lock files are
 * cleaned up. StorageStatWindow maps an hour to a window number. StorageStatDue compares the
 * window and day of the last run with those of now. CStorageStatSchedule applies that rule to an
 * injected clock. It takes its first last-run time either from a given point or from the
 * modification time of the report file under the program folder.
 */
#include "store/storage_stat.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>
#include <string>

#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/personal_config.h"
#include "store/user.h"
#include "store/user_collection.h"
#include "store_fixture.h"

namespace fm {
namespace {

using test::StoreFixture;

platform::LocalTime At(int day, int hour, int minute = 0) {
  platform::LocalTime t;
  t.year = 2026;
  t.month = 3;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  return t;
}

// Per these cases, a run is due only when now lies in a non-zero window and either that window or
// the day differs from the last run's. For example, 03:00 (window 1) to 12:00 (window 2) on the
// same day is due, while 03:00 to 05:00 is not.
TEST(StorageStat, DueWindows) {
  struct Case {
    platform::LocalTime last, now;
    bool due;
  };
  const Case cases[] = {
      {At(1, 3), At(1, 5), false},                                       // same night window
      {At(1, 3), At(1, 7), false},                                       // 07-11 never runs
      {At(1, 3), At(1, 11, 59), false},  {At(1, 3), At(1, 12), true},    // midday window after the night run
      {At(1, 12), At(1, 13, 59), false}, {At(1, 12), At(1, 14), false},  // 14-23 never runs
      {At(1, 12), At(1, 23, 59), false}, {At(1, 12), At(2, 0), true},    // a new day
      {At(1, 22), At(2, 6, 59), true},   {At(1, 0), At(1, 6), false},
      {At(1, 8), At(1, 6), true},    // the last run was outside any window
      {At(1, 13), At(2, 13), true},  // same window, another day
      {At(1, 13), At(2, 9), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StorageStatDue(c.last, c.now), c.due) << c.last.day << " " << c.last.hour << " -> " << c.now.day
                                                    << " " << c.now.hour << ":" << c.now.minute;
  // Window 1 covers hours 0 to 6 and window 2 covers hours 12 and 13; these checks probe the edges
  // of each range.
  EXPECT_EQ(StorageStatWindow(0), 1);
  EXPECT_EQ(StorageStatWindow(6), 1);
  EXPECT_EQ(StorageStatWindow(7), 0);
  EXPECT_EQ(StorageStatWindow(12), 2);
  EXPECT_EQ(StorageStatWindow(13), 2);
  EXPECT_EQ(StorageStatWindow(14), 0);
}

std::chrono::system_clock::time_point LocalPoint(int day, int hour) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon is zero-based, so 2 gives the same month as At's 3. Setting tm_isdst to -1 lets mktime
  // decide daylight saving.
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Starting at 01:30 with the clock at 03:30 gives the same window on the same day, so it is not
// due. At 12:30 the window changes: Due returns true and stores now as LastRun, so a second call
// in that window is false. At 02:30 the next day it is window 1 on a new day, so it is due again.
TEST(StorageStat, ScheduleUsesItsClockAndAdvances) {
  auto now = LocalPoint(1, 3);
  CStorageStatSchedule schedule(LocalPoint(1, 1), [&] { return now; });
  EXPECT_FALSE(schedule.Due());
  now = LocalPoint(1, 12);
  EXPECT_TRUE(schedule.Due());
  EXPECT_EQ(schedule.LastRun(), now);
  EXPECT_FALSE(schedule.Due()) << "runs once per window";
  now = LocalPoint(2, 2);
  EXPECT_TRUE(schedule.Due());
}

TEST(StorageStat, ScheduleStartsFromTheReportFile) {
  StoreFixture fx;
  auto now = LocalPoint(5, 2);
  CStorageStatSchedule fresh(fx.home() / "prog", [&] { return now; });
  EXPECT_EQ(fresh.LastRun(), now) << "no report yet: wait for the next window";
  EXPECT_FALSE(fresh.Due());

  // The report's modification time is set back to 12:30 the day before (window 2), and that time
  // becomes the last run. Now is 02:30, window 1 on a new day, so a run is due.
  fx.home().Write("prog/log/storage_stat.log", "x");
  const std::time_t earlier = std::chrono::system_clock::to_time_t(LocalPoint(4, 12));
  const timeval times[2] = {{earlier, 0}, {earlier, 0}};
  ASSERT_EQ(::utimes((fx.home() / "prog/log/storage_stat.log").c_str(), times), 0);
  CStorageStatSchedule from_file(fx.home() / "prog", [&] { return now; });
  EXPECT_EQ(from_file.LastRun(), LocalPoint(4, 12));
  EXPECT_TRUE(from_file.Due());
}

TEST(StorageStat, FormatStorageSize) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  // Each unit is a whole count with the remainder dropped: 1051648 = 1048576 + 3072 gives
  // 0G,1M,3K, and 1023 bytes shows as 0K.
  const Case cases[] = {
      {0, "0G,0M,0K"},
      {1023, "0G,0M,0K"},
      {1024, "0G,0M,1K"},
      {1051648, "0G,1M,3K"},
      {(3ull << 30) + (5ull << 20) + (7ull << 10) + 9, "3G,5M,7K"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatStorageSize(c.bytes), c.text) << c.bytes;
}

// Alice's three messages total 1024 + 2048 + 1048576 = 1051648 bytes, printed as 0G,1M,3K for both
// the domain and her mailbox. mbx_top_storage lists each user's fullest folder with its message
// count; bob's empty mailbox falls back to Inbox=0. Entries after the first are joined by a comma,
// CRLF and tab.
TEST(StorageStat, ReportFormat) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  CDomain* a = domains.Add("a.com", 0, 0, 0, 1, 0, "", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(domains.AddAlias("b.com", "a.com"), nullptr);
  CUserCollection& users = a->get_Users();
  ASSERT_NE(users.Add("alice", "", "", "secret1", 1, 0, 0, 0), nullptr);
  ASSERT_NE(users.Add("bob", "", "", "secret1", 1, 0, 0, 0), nullptr);
  ASSERT_NE(users.AddAlias("team", "x@a.com\r\ny@a.com\r\n", 1, 0), nullptr);
  fx.home().Write(StoreFixture::Data("a.com/user/alice/mbx/Inbox/1.eml"), std::string(1024, 'a'));
  fx.home().Write(StoreFixture::Data("a.com/user/alice/mbx/Inbox/2.eml"), std::string(2048, 'b'));
  fx.home().Write(StoreFixture::Data("a.com/user/alice/mbx/Sent/3.eml"), std::string(1048576, 'c'));

  ASSERT_TRUE(WriteStorageStat(fx.store(), "Sun, 1 Mar 2026 03:00:00 +0000"));
  const std::string a_section =
      "domain: a.com\r\n"
      "user_count: 2\r\n"
      "alias_count: 1\r\n"
      "storage: 0G,1M,3K\r\n"
      "user_top_storage: alice/mbx=0G,1M,3K\r\n"
      "mbx_top_storage: alice/Inbox=2,\r\n\tbob/Inbox=0\r\n"
      "alias_top_list: team/address_count=2\r\n"
      "stat_time: Sun, 1 Mar 2026 03:00:00 +0000\r\n";
  const std::string b_section = "domain: b.com\r\nIsAlias: true\r\n\r\n";
  // The log holds every domain's section, each followed by a blank line, while each domain's
  // config file holds only its own section.
  EXPECT_EQ(fx.home().Read("prog/log/storage_stat.log"), a_section + "\r\n" + b_section + "\r\n");
  EXPECT_EQ(fx.home().Read(StoreFixture::Data("a.com/config/storage_stat.txt")), a_section);
  EXPECT_EQ(fx.home().Read(StoreFixture::Data("b.com/config/storage_stat.txt")), b_section);
}

TEST(StorageStat, MeasureMailbox) {
  test::TempFolder home;
  home.Write("mbx/index.dat", "12345");
  home.Write("mbx/Inbox/1.eml", "1");
  home.Write("mbx/Work/Projects/1.eml", "1");
  home.Write("mbx/Work/Projects/2.eml", "1");
  // bytes counts every file, index.dat included: 5 + 1 + 1 + 1 = 8. The top folder is the one with
  // the most files, named relative to the mailbox.
  const MailboxTotals totals = MeasureMailbox(home / "mbx");
  EXPECT_EQ(totals.bytes, 8u);
  EXPECT_EQ(totals.top_folder, "Work/Projects");
  EXPECT_EQ(totals.top_count, 2);
  // A missing mailbox measures zero bytes and reports Inbox as its top folder.
  const MailboxTotals none = MeasureMailbox(home / "missing");
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_EQ(none.top_folder, "Inbox");
}

TEST(LockFiles, OldDatFilesAreDeleted) {
  test::TempFolder home;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    int age_days;
    bool deleted;
  };
  const Case cases[] = {
      {"lock/old.dat", 8, true},
      {"lock/OLDER.DAT", 30, true},
      {"lock/recent.dat", 6, false},
      {"lock/old.txt", 30, false},
  };
  for (const Case& c : cases) {
    home.Write(c.name, "x");
    const std::time_t when = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * c.age_days));
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes((home / c.name).c_str(), times), 0);
  }
  // Files under the lock folder of the given path are deleted only if the name ends in .dat in
  // either case and the file is older than the cut-off. The 6- and 8-day cases bound that cut-off
  // without fixing it exactly. The return value counts deletions, and a missing folder gives 0.
  EXPECT_EQ(CleanLockFiles(home.path(), now), 2);
  for (const Case& c : cases) EXPECT_EQ(home.Exists(c.name), !c.deleted) << c.name;
  EXPECT_EQ(CleanLockFiles(home / "missing", now), 0);
}

}  // namespace
}  // namespace fm
