/*
 * Tests ParseDate against many date shapes and garbage inputs, and FormatDate and FormatImapDate
 * in several time zones, including a round trip back through ParseDate. Expected moments are
 * written as UTC text and turned into seconds by Utc, so the rows stay readable. Parsing the local
 * digits and formatting both depend on the process time zone. Each test therefore sets TZ through
 * the DateZoneTest fixture, which puts the earlier value back in TearDown.
 */
#include "mime/mail_dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace fm {
namespace {

// Seconds since 1970 of a UTC moment written "YYYY-MM-DD hh:mm:ss".
int64_t Utc(const char* moment) {
  // sscanf fills the tm fields from the text, and the year and month are then shifted to tm's
  // 1900-based year and 0-based month. For example, 2026-12 becomes tm_year 126 and tm_mon 11.
  // timegm reads the fields as UTC, with no local zone applied.
  tm parts{};
  std::sscanf(moment, "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
              &parts.tm_min, &parts.tm_sec);
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&parts));
}

// Switches the process time zone for one test and puts the old one back afterwards.
class DateZoneTest : public ::testing::Test {
 protected:
  // Restores the TZ value captured by the first UseZone call, or unsets TZ if it was unset. tzset
  // makes the C library reread the zone after each change.
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  void UseZone(const char* zone) {
    // remembered_ makes only the first call capture TZ, so later calls in the same test never save
    // a zone the fixture itself set.
    if (!remembered_) {
      const char* old = std::getenv("TZ");
      if (old != nullptr) saved_ = old;
      remembered_ = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  bool remembered_ = false;
  // An empty optional means TZ was unset before the test.
  std::optional<std::string> saved_;
};

struct DateCase {
  const char* label;
  std::string text;
  const char* utc;  // nullptr: not a date
};

TEST_F(DateZoneTest, ParseTable) {
  UseZone("UTC");  // the year-9999 rows depend on the local zone
  // The offset is subtracted to reach UTC: 01:37:22 +0100 gives 00:37:22, and +05:30 gives
  // 20:07:22 on the previous day. 26 maps to 2026, 99 to 1999, and the three-digit 126 to 2026. US
  // zone names use fixed offsets, while an unknown zone word, a military letter or -0000 counts as
  // offset zero. A seconds value of 60 becomes 59. A time that passes the end of 9999 once moved
  // to UTC fails.
  const std::vector<DateCase> cases = {
      {"canonical", "Mon, 7 Dec 2026 01:37:22 +0100", "2026-12-07 00:37:22"},
      {"no weekday", "7 Dec 2026 01:37:22 +0100", "2026-12-07 00:37:22"},
      {"two-digit day, west zone", "Mon, 07 Dec 2026 01:37:22 -0500", "2026-12-07 06:37:22"},
      {"letter case", "mon, 7 DEC 2026 01:37:22 +0000", "2026-12-07 01:37:22"},
      {"two-digit year, 20xx", "Mon, 7 Dec 26 01:37:22 GMT", "2026-12-07 01:37:22"},
      {"two-digit year, 19xx", "Tue, 7 Dec 99 01:37:22 GMT", "1999-12-07 01:37:22"},
      {"three-digit year", "Tue, 7 Dec 126 01:37:22 GMT", "2026-12-07 01:37:22"},
      {"no seconds", "7 Dec 2026 01:37 +0100", "2026-12-07 00:37:00"},
      {"no time", "7 Dec 2026", "2026-12-07 00:00:00"},
      {"UT", "Mon, 7 Dec 2026 01:37:22 UT", "2026-12-07 01:37:22"},
      {"UTC", "Mon, 7 Dec 2026 01:37:22 UTC", "2026-12-07 01:37:22"},
      {"Z", "Mon, 7 Dec 2026 01:37:22 Z", "2026-12-07 01:37:22"},
      {"EST", "Mon, 7 Dec 2026 01:37:22 EST", "2026-12-07 06:37:22"},
      {"EDT", "Mon, 7 Dec 2026 01:37:22 EDT", "2026-12-07 05:37:22"},
      {"CST", "Mon, 7 Dec 2026 01:37:22 CST", "2026-12-07 07:37:22"},
      {"CDT", "Mon, 7 Dec 2026 01:37:22 cdt", "2026-12-07 06:37:22"},
      {"MST", "Mon, 7 Dec 2026 01:37:22 MST", "2026-12-07 08:37:22"},
      {"MDT", "Mon, 7 Dec 2026 01:37:22 MDT", "2026-12-07 07:37:22"},
      {"PST", "Mon, 7 Dec 2026 01:37:22 PST", "2026-12-07 09:37:22"},
      {"PDT", "Mon, 7 Dec 2026 01:37:22 PDT", "2026-12-07 08:37:22"},
      {"military letter", "Mon, 7 Dec 2026 01:37:22 A", "2026-12-07 01:37:22"},
      {"zone comment", "Mon, 7 Dec 2026 01:37:22 +0100 (CET)", "2026-12-07 00:37:22"},
      {"nested comments", "(x) Mon, 7 Dec 2026 (a (b) c) 01:37:22 +0100", "2026-12-07 00:37:22"},
      {"extra blanks", "  Mon,  7   Dec  2026   01:37:22   +0100  ", "2026-12-07 00:37:22"},
      {"extra commas", "Mon,, 7 Dec 2026, 01:37:22 +0100", "2026-12-07 00:37:22"},
      {"folded with CR LF", "\r\n\tMon, 7 Dec 2026\r\n 01:37:22 +0100\r\n", "2026-12-07 00:37:22"},
      {"full names", "Monday, 7 December 2026 01:37:22 +0100", "2026-12-07 00:37:22"},
      {"ctime shape", "Mon Dec  7 01:37:22 2026", "2026-12-07 01:37:22"},
      {"month before day", "Dec 7, 2026 01:37:22 -0800", "2026-12-07 09:37:22"},
      {"IMAP internal date", "07-Dec-2026 01:37:22 +0100", "2026-12-07 00:37:22"},
      {"ISO with blank", "2026-12-07 01:37:22", "2026-12-07 01:37:22"},
      {"ISO with T and Z", "2026-12-07T01:37:22Z", "2026-12-07 01:37:22"},
      {"ISO with colon zone", "2026-12-07T01:37:22+05:30", "2026-12-06 20:07:22"},
      {"PM", "Mon, 7 Dec 2026 1:37:22 PM +0100", "2026-12-07 12:37:22"},
      {"12 AM", "Mon, 7 Dec 2026 12:05 am +0000", "2026-12-07 00:05:00"},
      {"zone glued to the time", "Mon, 7 Dec 2026 01:37:22-0500", "2026-12-07 06:37:22"},
      {"GMT with offset", "Mon, 7 Dec 2026 01:37:22 GMT+0100", "2026-12-07 00:37:22"},
      {"no-zone-information zone", "Mon, 7 Dec 2026 01:37:22 -0000", "2026-12-07 01:37:22"},
      {"unknown zone name", "Mon, 7 Dec 2026 01:37:22 CEST", "2026-12-07 01:37:22"},
      {"epoch", "Thu, 1 Jan 1970 00:00:00 +0000", "1970-01-01 00:00:00"},
      {"before the epoch", "Wed, 31 Dec 1969 23:59:59 +0000", "1969-12-31 23:59:59"},
      {"leap day", "Tue, 29 Feb 2028 12:00:00 +0000", "2028-02-29 12:00:00"},
      {"leap second", "Sat, 31 Dec 2016 23:59:60 +0000", "2016-12-31 23:59:59"},
      {"day wraps back with the zone", "Fri, 1 Jan 2027 00:30:00 +0100", "2026-12-31 23:30:00"},
      {"garbage: empty", "", nullptr},
      {"garbage: blanks", "   ", nullptr},
      {"garbage: word", "hello", nullptr},
      {"garbage: day 32", "Mon, 32 Dec 2026 01:37:22 +0100", nullptr},
      {"garbage: 30 Feb", "Mon, 30 Feb 2026 01:37:22 +0100", nullptr},
      {"garbage: 29 Feb of a common year", "29 Feb 2026", nullptr},
      {"garbage: unknown month", "Mon, 7 Foo 2026 01:37:22", nullptr},
      {"garbage: no year", "7 Dec", nullptr},
      {"garbage: no day", "Dec 2026", nullptr},
      {"garbage: hour 25", "7 Dec 2026 25:00:00", nullptr},
      {"garbage: minute 60", "7 Dec 2026 01:60:00", nullptr},
      {"garbage: zone +2500", "7 Dec 2026 01:37:22 +2500", nullptr},
      {"garbage: numbers only", "1 2 3", nullptr},
      {"garbage: US numeric order", "12/07/2026", nullptr},
      {"garbage: month 13", "2026-13-01", nullptr},
      {"garbage: control bytes", std::string("7 Dec 2026\x01", 11), nullptr},
      {"garbage: embedded NUL", std::string("7 Dec\0 2026", 11), nullptr},
      {"garbage: many words", "7 Dec 2026 01:37:22 this is not a date", nullptr},
      {"garbage: huge number", "999999999999999 Dec 2026", nullptr},
      {"garbage: 13 PM", "7 Dec 2026 13:00 PM", nullptr},
      {"garbage: two months", "7 Dec Jan 2026", nullptr},
      {"garbage: two times", "7 Dec 2026 01:00 02:00", nullptr},
      {"garbage: header name", "Date: Mon, 7 Dec 2026 01:37:22 +0100", nullptr},
      {"last day of year 9999", "31 Dec 9999 12:00 +0000", "9999-12-31 12:00:00"},
      {"garbage: past year 9999 in UTC", "31 Dec 9999 23:00 -0500", nullptr},
      {"garbage: too long", "7 Dec 2026 " + std::string(2000, ' '), nullptr},
  };
  for (const DateCase& row : cases) {
    // A failed parse must leave the -12345 sentinel untouched, so ParseDate writes seconds only on
    // success.
    int64_t seconds = -12345;
    bool parsed = ParseDate(row.text, seconds);
    if (row.utc == nullptr) {
      EXPECT_FALSE(parsed) << row.label;
      EXPECT_EQ(seconds, -12345) << row.label;
    } else {
      EXPECT_TRUE(parsed) << row.label;
      EXPECT_EQ(seconds, Utc(row.utc)) << row.label << ": " << row.text;
    }
  }
}

// The optional third argument receives the moment as local YYYYMMDDhhmmss digits in the current
// zone. 00:37:22 UTC reads 06:07:22 in Asia/Kolkata at +05:30, while seconds stays the same UTC
// value.
TEST_F(DateZoneTest, LocalDigitsFollowTheZone) {
  const std::string text = "Mon, 7 Dec 2026 01:37:22 +0100";
  int64_t seconds = 0;
  std::string local;
  UseZone("UTC");
  ASSERT_TRUE(ParseDate(text, seconds, &local));
  EXPECT_EQ(local, "20261207003722");
  UseZone("Asia/Kolkata");
  ASSERT_TRUE(ParseDate(text, seconds, &local));
  EXPECT_EQ(local, "20261207060722");
  EXPECT_EQ(seconds, Utc("2026-12-07 00:37:22"));
}

struct FormatCase {
  const char* zone;
  int64_t seconds;
  const char* mail;
  const char* imap;
};

// In the UTC rows the mail form prints -0000 and the IMAP form +0000. The IMAP form zero-pads the
// day and the mail form does not. New York in July is at -0400, so daylight saving is honoured,
// and years 1000 and 9999 are both printed in full.
TEST_F(DateZoneTest, FormatDateAndImapDate) {
  const std::vector<FormatCase> cases = {
      {"UTC", 1234567890, "Fri, 13 Feb 2009 23:31:30 -0000", "13-Feb-2009 23:31:30 +0000"},
      {"UTC", 0, "Thu, 1 Jan 1970 00:00:00 -0000", "01-Jan-1970 00:00:00 +0000"},
      {"Asia/Kolkata", 1234567890, "Sat, 14 Feb 2009 05:01:30 +0530", "14-Feb-2009 05:01:30 +0530"},
      {"Asia/Kolkata", Utc("2026-12-07 00:37:22"), "Mon, 7 Dec 2026 06:07:22 +0530",
       "07-Dec-2026 06:07:22 +0530"},
      {"America/New_York", Utc("2026-07-04 16:00:00"), "Sat, 4 Jul 2026 12:00:00 -0400",
       "04-Jul-2026 12:00:00 -0400"},
      {"UTC", Utc("9999-12-31 23:59:59"), "Fri, 31 Dec 9999 23:59:59 -0000", "31-Dec-9999 23:59:59 +0000"},
      {"UTC", Utc("1000-01-01 00:00:00"), "Wed, 1 Jan 1000 00:00:00 -0000", "01-Jan-1000 00:00:00 +0000"},
  };
  for (const FormatCase& row : cases) {
    UseZone(row.zone);
    EXPECT_EQ(FormatDate(row.seconds), row.mail) << row.zone << " " << row.seconds;
    EXPECT_EQ(FormatImapDate(row.seconds), row.imap) << row.zone << " " << row.seconds;
  }
}

TEST_F(DateZoneTest, FormattedDatesParseBack) {
  UseZone("Asia/Kolkata");
  // Kolkata's half-hour offset checks that the printed offset is exact, since each formatted
  // string must parse back to the very same second.
  for (int64_t seconds : {int64_t{0}, int64_t{951782400}, int64_t{1234567890}, int64_t{1796606242}}) {
    int64_t back = -1;
    ASSERT_TRUE(ParseDate(FormatDate(seconds), back)) << FormatDate(seconds);
    EXPECT_EQ(back, seconds);
    back = -1;
    ASSERT_TRUE(ParseDate(FormatImapDate(seconds), back)) << FormatImapDate(seconds);
    EXPECT_EQ(back, seconds);
  }
}

}  // namespace
}  // namespace fm
