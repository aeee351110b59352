/*
 * Builds and parses message file names: a generated stem is "0", fourteen local date and time
 * digits, three millisecond digits and a two-digit counter (20 characters), and the UID follows
 * the last dot. DateOfName reads back only the first 15 characters, so the milliseconds and the
 * counter never change the time it recovers.
 */
#include "store/message_names.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/time_format.h"

namespace fm {
namespace {

// "0" + YYYYMMDDhhmmss at the front of a name that carries its arrival time.
constexpr std::size_t kNameDateDigits = 14;

}  // namespace

std::string UniqueStem(int counter) {
  const platform::LocalTime now = platform::NowLocal();
  char name[40];
  // counter % 100 keeps the field at two digits: counter 123 prints "23".
  std::snprintf(name, sizeof name, "0%04d%02d%02d%02d%02d%02d%03d%02d", now.year, now.month, now.day, now.hour,
                now.minute, now.second, now.millisecond, counter % 100);
  return name;
}

std::string DatedStem(std::int64_t date, int counter) {
  const platform::LocalTime when = platform::ToLocalTime(date);
  // Only years that fit four digits are written, so the date fields after them stay at the offsets
  // DateOfName reads.
  if (when.year < 0 || when.year > 9999) return {};
  const platform::LocalTime now = platform::NowLocal();
  char name[40];
  // The milliseconds come from the current clock rather than from `date`, so two stems made for
  // the same date can still differ.
  std::snprintf(name, sizeof name, "0%04d%02d%02d%02d%02d%02d%03d%02d", when.year, when.month, when.day, when.hour,
                when.minute, when.second, now.millisecond, counter % 100);
  return name;
}

std::uint32_t UidOfName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(dot + 1);
  std::uint32_t uid = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // Requiring the parse to end at the end of the name rejects trailing text: "x.12a" gives 0.
  // "x.4294967296" overflows 32 bits, so from_chars reports an error and 0 is returned.
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return 0;
  return uid;
}

std::string_view StemOfName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool DateOfName(std::string_view name, std::int64_t& seconds_since_1970) {
  if (name.size() < 1 + kNameDateDigits || name[0] != '0') return false;
  int values[6];
  constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t pos = 1;
  for (int i = 0; i < 6; ++i) {
    const char* first = name.data() + pos;
    const char* last = first + kWidths[i];
    for (const char* c = first; c < last; ++c)
      if (*c < '0' || *c > '9') return false;
    std::from_chars(first, last, values[i]);
    pos += static_cast<std::size_t>(kWidths[i]);
  }
  // The day is checked only against 31, and mktime normalises it: "20230231" becomes March 3. A
  // second of 60 is accepted.
  if (values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31 || values[3] > 23 || values[4] > 59 ||
      values[5] > 60)
    return false;
  std::tm local{};
  local.tm_year = values[0] - 1900;
  local.tm_mon = values[1] - 1;
  local.tm_mday = values[2];
  local.tm_hour = values[3];
  local.tm_min = values[4];
  local.tm_sec = values[5];
  local.tm_isdst = -1;  // let the zone rules say whether summer time applied then
  const std::time_t moment = std::mktime(&local);
  if (moment == static_cast<std::time_t>(-1)) return false;
  seconds_since_1970 = static_cast<std::int64_t>(moment);
  return true;
}

}  // namespace fm
