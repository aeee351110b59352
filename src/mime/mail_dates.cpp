#include "mime/mail_dates.h"

#include <array>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/text_util.h"
#include "platform/time_format.h"

namespace fm {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// A word accepts its full spelling too ("December", "Tuesday"), so only the first three
// letters are compared; the word must still be at least three letters long.
int MonthOfWord(std::string_view word) {
  if (word.size() < 3) return 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (StartsWithIgnoreCase(word, kMonths[i])) return static_cast<int>(i) + 1;
  return 0;
}

bool IsWeekdayWord(std::string_view word) {
  if (word.size() < 3) return false;
  for (std::string_view day : kWeekdays)
    if (StartsWithIgnoreCase(word, day)) return true;
  return false;
}

// Offset east of UTC in minutes for a zone name, or nullopt when it is not one.
std::optional<int> ZoneOfWord(std::string_view word) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr Zone kZones[] = {{"ut", 0},       {"utc", 0},      {"gmt", 0},      {"z", 0},
                                    {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60},
                                    {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60}};
  for (const Zone& zone : kZones)
    if (EqualsIgnoreCase(word, zone.name)) return zone.minutes;
  if (word.size() == 1 && word[0] != 'j' && word[0] != 'J') return 0;  // military letters
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// What has been read so far; the tokens may come in several orders.
struct DateParts {
  int numbers[3] = {0, 0, 0};  // loose numbers in order of appearance
  int number_digits[3] = {0, 0, 0};
  int number_count = 0;
  int month_by_name = 0;
  bool have_time = false;
  int hour = 0, minute = 0, second = 0;
  bool have_zone = false;
  int zone_minutes = 0;
  int unknown_words = 0;
};

constexpr int kMaxDigits = 9;  // keeps every number well inside int
constexpr int kMaxUnknownWords = 2;

// Reads digits at `pos`; returns the count read (0 when none or too many).
int ReadNumber(std::string_view text, std::size_t& pos, int& number) {
  int digits = 0;
  number = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    if (++digits > kMaxDigits) return 0;
    number = number * 10 + (text[pos] - '0');
    ++pos;
  }
  return digits;
}

// A number followed by ":" starts a time "h:mm" or "h:mm:ss".
bool ReadTime(std::string_view text, std::size_t& pos, int hour, DateParts& parts) {
  int minute = 0, second = 0;
  ++pos;  // the colon
  if (ReadNumber(text, pos, minute) == 0) return false;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (ReadNumber(text, pos, second) == 0) return false;
  }
  if (parts.have_time || hour > 23 || minute > 59 || second > 60) return false;
  parts.have_time = true;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second == 60 ? 59 : second;  // a leap second is not worth a failure
  return true;
}

// "+hhmm", "-hhmm", "+hh:mm" or "+hh" at `pos` (the sign).
bool ReadZone(std::string_view text, std::size_t& pos, DateParts& parts) {
  int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  int value = 0;
  int digits = ReadNumber(text, pos, value);
  int hours = 0, minutes = 0;
  if (digits == 4 || digits == 3) {
    hours = value / 100;
    minutes = value % 100;
  } else if (digits == 1 || digits == 2) {
    hours = value;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (ReadNumber(text, pos, minutes) != 2) return false;
    }
  } else {
    return false;
  }
  if (hours > 23 || minutes > 59) return false;
  // A numeric offset is exact, so it wins over a zone name read earlier ("GMT+0100").
  parts.have_zone = true;
  parts.zone_minutes = sign * (hours * 60 + minutes);
  return true;
}

bool ReadWord(std::string_view word, DateParts& parts) {
  if (IsWeekdayWord(word)) return true;
  if (int month = MonthOfWord(word); month != 0) {
    if (parts.month_by_name != 0) return false;
    parts.month_by_name = month;
    return true;
  }
  if (EqualsIgnoreCase(word, "am") || EqualsIgnoreCase(word, "pm")) {
    if (!parts.have_time || parts.hour < 1 || parts.hour > 12) return false;
    bool pm = EqualsIgnoreCase(word, "pm");
    if (parts.hour == 12) parts.hour = 0;
    if (pm) parts.hour += 12;
    return true;
  }
  if (std::optional<int> zone = ZoneOfWord(word)) {
    if (!parts.have_zone) parts.zone_minutes = *zone;
    parts.have_zone = true;
    return true;
  }
  return ++parts.unknown_words <= kMaxUnknownWords;
}

bool Tokenize(std::string_view text, DateParts& parts) {
  std::size_t pos = 0;
  int comment_depth = 0;
  bool after_separator = true;  // a sign after a blank is a zone, after a digit a dash
  bool after_time = false;       // ... and so is one glued to a time ("01:37:22-0500")
  while (pos < text.size()) {
    char c = text[pos];
    if (comment_depth > 0) {
      if (c == '(') ++comment_depth;
      if (c == ')') --comment_depth;
      ++pos;
      after_separator = true;
      continue;
    }
    if (c == '(') {
      comment_depth = 1;
      ++pos;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      ++pos;
      after_separator = true;
      continue;
    }
    if ((c == '+' || c == '-') && pos + 1 < text.size() && IsDigit(text[pos + 1]) &&
        (after_separator || after_time || c == '+')) {
      if (!ReadZone(text, pos, parts)) return false;
      after_separator = false;
      after_time = false;
      continue;
    }
    if (c == '-' || c == '/' || c == '.') {  // inside "07-Dec-2026" or "2026-12-07"
      ++pos;
      continue;
    }
    if (IsDigit(c)) {
      int number = 0;
      int digits = ReadNumber(text, pos, number);
      if (digits == 0) return false;
      after_time = false;
      if (pos < text.size() && text[pos] == ':') {
        if (!ReadTime(text, pos, number, parts)) return false;
        after_time = true;
      } else {
        if (parts.number_count == 3) return false;
        parts.numbers[parts.number_count] = number;
        parts.number_digits[parts.number_count] = digits;
        ++parts.number_count;
      }
      // ISO "2026-12-07T01:37:22": a "T" glued between digits only separates.
      if (pos + 1 < text.size() && (text[pos] == 'T' || text[pos] == 't') && IsDigit(text[pos + 1])) ++pos;
      after_separator = false;
      continue;
    }
    if (IsLetter(c)) {
      std::size_t word_start = pos;
      while (pos < text.size() && IsLetter(text[pos])) ++pos;
      if (!ReadWord(text.substr(word_start, pos - word_start), parts)) return false;
      after_separator = false;
      after_time = false;
      continue;
    }
    return false;  // a character no date contains
  }
  return true;
}

int FullYear(int year, int digits) {
  if (digits <= 2) return year < 50 ? 2000 + year : 1900 + year;
  if (digits == 3) return 1900 + year;
  return year;
}

constexpr int kMinYear = 1000;
constexpr int kMaxYear = 9999;

bool ResolveDate(const DateParts& parts, int& year, int& month, int& day) {
  if (parts.month_by_name != 0) {
    if (parts.number_count != 2) return false;
    month = parts.month_by_name;
    // The year is the number that cannot be a day; otherwise the day comes first.
    int year_index = (parts.number_digits[0] >= 3 || parts.numbers[0] > 31) ? 0 : 1;
    int day_index = 1 - year_index;
    if (parts.number_digits[day_index] > 2) return false;
    day = parts.numbers[day_index];
    year = FullYear(parts.numbers[year_index], parts.number_digits[year_index]);
  } else {
    // Only the ISO order is unambiguous among all-numeric dates.
    if (parts.number_count != 3 || parts.number_digits[0] != 4) return false;
    year = parts.numbers[0];
    month = parts.numbers[1];
    day = parts.numbers[2];
  }
  return year >= kMinYear && year <= kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

}  // namespace

bool ParseDate(std::string_view text, int64_t& seconds_since_1970, std::string* local14) {
  if (text.size() > kMaxDateText) return false;
  DateParts parts;
  if (!Tokenize(text, parts)) return false;
  int year = 0, month = 0, day = 0;
  if (!ResolveDate(parts, year, month, day)) return false;
  int64_t seconds = DaysFromCivil(year, month, day) * 86400 + parts.hour * 3600 + parts.minute * 60 +
                    parts.second - static_cast<int64_t>(parts.zone_minutes) * 60;
  // Late on 31 Dec 9999 west of UTC is already year 10000 locally, which 14 digits cannot
  // hold; such a date is refused whether or not the digits were asked for.
  platform::LocalTime local = platform::ToLocalTime(seconds);
  if (local.year < kMinYear || local.year > kMaxYear) return false;
  if (local14 != nullptr) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    *local14 = buffer;
  }
  seconds_since_1970 = seconds;
  return true;
}

std::string FormatDate(int64_t seconds_since_1970) { return platform::MailDate(platform::ToLocalTime(seconds_since_1970)); }

std::string FormatImapDate(int64_t seconds_since_1970) {
  platform::LocalTime local = platform::ToLocalTime(seconds_since_1970);
  int offset = local.utc_offset_minutes;
  char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset);
  std::string_view month = local.month >= 1 && local.month <= 12 ? kMonthNames[local.month - 1] : "???";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d-%.*s-%04d %02d:%02d:%02d %c%02d%02d", local.day,
                static_cast<int>(month.size()), month.data(), local.year, local.hour, local.minute, local.second,
                sign, offset / 60, offset % 60);
  return buffer;
}

}  // namespace fm
