#pragma once
// Names of stored message files. A message is "<folder>/<name>.eml"; its name is a stem
// and its UID, "<stem>.<uid>". A generated stem is "0" followed by a local date and time,
// so listing a folder also yields each message's arrival time without opening it.

#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

inline constexpr std::string_view kMessageSuffix = ".eml";

// "0" + local date and time to the millisecond + `counter` as two digits (0..99): the
// shape of every generated name and of deferred-removal markers.
std::string UniqueStem(int counter);

// "0" + `date` (seconds since 1970) as 14 local digits YYYYMMDDhhmmss + the current local
// milliseconds (3 digits) + `counter` (2 digits). Empty when `date` cannot be broken down.
std::string DatedStem(std::int64_t date, int counter);

// The UID of a name: the decimal number after its last "."; 0 when there is no dot or the
// rest is not a number that fits 32 bits.
std::uint32_t UidOfName(std::string_view name);
// The stem of a name: everything before its last "." (the whole name without one).
std::string_view StemOfName(std::string_view name);

// The arrival time a name carries: a name starting with "0" has YYYYMMDDhhmmss in local
// time after it. False when it does not.
bool DateOfName(std::string_view name, std::int64_t& seconds_since_1970);

}  // namespace fm
