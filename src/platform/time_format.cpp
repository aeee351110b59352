/*
 * Supplies monotonic milliseconds, cached thread and process ids, and local-time breakdowns
 * through localtime_r. It also builds the mail-header and journal date strings from them, using
 * fixed English names.
 */
#include "platform/time_format.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fm::platform {

namespace {

const char* WeekdayName(int weekday) {
  static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return weekday >= 0 && weekday < 7 ? kNames[weekday] : "???";
}

const char* MonthName(int month) {
  static constexpr const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? kNames[month - 1] : "???";
}

}  // namespace

int64_t TickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds combine into milliseconds: 5 s and 250000000 ns give 5250.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int CurrentThreadId() {
  // A thread keeps its id for life; asking the kernel each time costs a system call.
  thread_local const int id = static_cast<int>(::gettid());
  return id;
}

int ProcessId() {
  // The server never forks without starting a new program, so its id never changes.
  static const int id = static_cast<int>(::getpid());
  return id;
}

LocalTime ToLocalTime(int64_t seconds_since_1970) {
  const time_t moment = static_cast<time_t>(seconds_since_1970);
  tm parts{};
  LocalTime out;
  // localtime_r fails for moments the C library cannot break down; year -1 marks that case for
  // callers.
  if (::localtime_r(&moment, &parts) == nullptr) {
    out.year = -1;
    return out;
  }
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  out.millisecond = 0;
  out.weekday = parts.tm_wday;
  // tm_gmtoff is in seconds east of UTC: 3600 becomes 60 minutes.
  out.utc_offset_minutes = static_cast<int>(parts.tm_gmtoff / 60);
  return out;
}

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not duration_cast, so instants before 1970 still get 0..999 milliseconds.
  const auto whole_seconds = floor<seconds>(when);
  LocalTime out = ToLocalTime(static_cast<int64_t>(whole_seconds.time_since_epoch().count()));
  // For 0.25 s before 1970, floor gives -1 s, and this difference gives 750 ms.
  out.millisecond = static_cast<int>(duration_cast<milliseconds>(when - whole_seconds).count());
  return out;
}

LocalTime NowLocal() { return ToLocalTime(std::chrono::system_clock::now()); }

std::string MailDate(const LocalTime& time) {
  int magnitude = std::abs(time.utc_offset_minutes);
  char sign = time.utc_offset_minutes > 0 ? '+' : '-';
  char buffer[64];
  // The zone is printed as HHMM in decimal: an offset of -330 minutes gives magnitude 330, then
  // 5*100+30 = 530, which "%4.4d" prints as "0530" after the '-'.
  std::snprintf(buffer, sizeof buffer, "%s, %d %s %d %02d:%02d:%02d %c%4.4d",
                WeekdayName(time.weekday), time.day, MonthName(time.month), time.year,
                time.hour, time.minute, time.second, sign,
                magnitude / 60 * 100 + magnitude % 60);
  return buffer;
}

std::string MailDateNow() { return MailDate(NowLocal()); }

// snprintf returns the length it wanted, so a truncated result is reported as size - 1: 24
// characters into a 10-byte buffer return 9.
std::size_t FormatDayTime(const LocalTime& time, char* out, std::size_t size) {
  if (size == 0) return 0;
  int n = std::snprintf(out, size, "%s, %d %s %d %02d:%02d:%02d", WeekdayName(time.weekday), time.day,
                        MonthName(time.month), time.year, time.hour, time.minute, time.second);
  // A negative result is an encoding error; the buffer is emptied so it is still terminated.
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return std::min(static_cast<std::size_t>(n), size - 1);
}

std::string DayTime(const LocalTime& time) {
  char buffer[64];
  // Only the returned length is copied, so no search for the terminator is needed.
  return std::string(buffer, FormatDayTime(time, buffer, sizeof buffer));
}

}  // namespace fm::platform
