#include "platform/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <clocale>
#include <optional>
#include <string>
#include <thread>

namespace fm::platform {
namespace {

struct MailDateCase {
  LocalTime time;
  std::string expected;
};

TEST(TimeFormat, MailDateTable) {
  // year, month, day, hour, minute, second, millisecond, weekday, offset
  const MailDateCase cases[] = {
      {{2026, 12, 5, 9, 3, 7, 0, 6, 60}, "Sat, 5 Dec 2026 09:03:07 +0100"},
      {{2026, 1, 1, 0, 0, 0, 999, 4, 0}, "Thu, 1 Jan 2026 00:00:00 -0000"},
      {{2025, 7, 14, 23, 59, 59, 0, 1, -300}, "Mon, 14 Jul 2025 23:59:59 -0500"},
      {{2024, 2, 29, 12, 30, 0, 0, 4, 330}, "Thu, 29 Feb 2024 12:30:00 +0530"},
      {{2023, 3, 9, 8, 5, 1, 0, 4, -570}, "Thu, 9 Mar 2023 08:05:01 -0930"},
      {{2023, 10, 22, 18, 0, 0, 0, 0, 765}, "Sun, 22 Oct 2023 18:00:00 +1245"},
      {{1999, 6, 30, 1, 2, 3, 0, 3, -720}, "Wed, 30 Jun 1999 01:02:03 -1200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailDate(c.time), c.expected);
  }
}

TEST(TimeFormat, MailDateNamesAreEnglishWhateverTheLocale) {
  // Locales other than C may not be installed; the point is only that the names do not
  // come from the C library's locale tables.
  const char* previous = setlocale(LC_TIME, nullptr);
  std::string saved = previous ? previous : "C";
  setlocale(LC_TIME, "de_DE.UTF-8");
  EXPECT_EQ(MailDate({2025, 5, 6, 10, 0, 0, 0, 2, 120}), "Tue, 6 May 2025 10:00:00 +0200");
  EXPECT_EQ(DayTime({2026, 12, 7, 1, 37, 22, 0, 1, 60}), "Mon, 7 Dec 2026 01:37:22");
  char small[8];
  EXPECT_EQ(FormatDayTime({2026, 12, 7, 1, 37, 22, 0, 1, 60}, small, sizeof small), 7u);
  EXPECT_STREQ(small, "Mon, 7 ");
  setlocale(LC_TIME, saved.c_str());
}

// Points the process at a given time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TimeFormat, ToLocalTimeBreaksDownInTheLocalZone) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // 2026-12-05 08:03:07.250 UTC.
  const system_clock::time_point when{milliseconds(1796457787250)};
  {
    ScopedTimeZone zone("UTC0");
    LocalTime t = ToLocalTime(when);
    EXPECT_EQ(MailDate(t), "Sat, 5 Dec 2026 08:03:07 -0000");
    EXPECT_EQ(t.millisecond, 250);
  }
  {
    // POSIX zone strings count west as positive: this is UTC+05:30.
    ScopedTimeZone zone("IST-5:30");
    LocalTime t = ToLocalTime(when);
    EXPECT_EQ(t.utc_offset_minutes, 330);
    EXPECT_EQ(MailDate(t), "Sat, 5 Dec 2026 13:33:07 +0530");
  }
}

TEST(TimeFormat, ToLocalTimeBeforeTheEpoch) {
  ScopedTimeZone zone("UTC0");
  LocalTime t = ToLocalTime(std::chrono::system_clock::time_point{std::chrono::milliseconds(-1)});
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.millisecond, 999);
  EXPECT_EQ(t.weekday, 3);
}

TEST(TimeFormat, TickCountNeverGoesBackAndFollowsSleeps) {
  int64_t previous = TickCount();
  for (int k = 0; k < 1000; ++k) {
    int64_t now = TickCount();
    ASSERT_GE(now, previous);
    previous = now;
  }
  int64_t before = TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(TickCount() - before, 20);
}

TEST(TimeFormat, ThreadIdsAreKernelIds) {
  EXPECT_EQ(CurrentThreadId(), ProcessId());  // the main thread's id is the process id
  int other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, ProcessId());
  EXPECT_GT(other, 0);
}

}  // namespace
}  // namespace fm::platform
