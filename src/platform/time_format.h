#pragma once
// Clocks, thread/process ids and the local-time breakdown the server stamps into logs and
// message headers.

#include <chrono>
#include <cstdint>
#include <string>

namespace fm::platform {

// Milliseconds on CLOCK_MONOTONIC: only differences are meaningful. Use it for timeouts
// and durations, never for dates, since it does not jump when the wall clock is set.
int64_t TickCount();

// Kernel thread id of the caller (what `ps -L` and /proc/<pid>/task show), and the
// process id.
int CurrentThreadId();
int ProcessId();

// A moment broken down in the machine's local time zone.
// The defaults are the epoch in UTC, 1970-01-01 00:00:00, a Thursday.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 4;  // 0 = Sunday
  int utc_offset_minutes = 0;  // east of UTC positive, daylight saving included
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point when);
// The same for whole seconds since 1970 (millisecond 0). Covers every year the C library
// can represent, unlike a nanosecond time_point (1678 to 2261); year is -1 when the C
// library cannot break the moment down.
LocalTime ToLocalTime(int64_t seconds_since_1970);
LocalTime NowLocal();

// The date as written in mail headers (Date:, Received:), always with English names
// whatever the process locale: "Sat, 5 Dec 2026 09:03:07 +0100". The day has no leading
// zero; the zone is a sign and four digits HHMM. A zero offset is written "-0000", the mail
// convention for "no zone information", which is what the server has always produced.
// A weekday or month outside its range is written as "???" rather than read out of bounds.
std::string MailDate(const LocalTime& time);
std::string MailDateNow();

// The same date and time without the zone, as the journals write it:
// "Mon, 7 Dec 2026 01:37:22". Writes into `out` (at most size - 1 characters, always
// terminated) and returns the length; allocates nothing, for hot paths.
std::size_t FormatDayTime(const LocalTime& time, char* out, std::size_t size);
std::string DayTime(const LocalTime& time);

}  // namespace fm::platform
