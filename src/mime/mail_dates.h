#pragma once
// Reading and writing the dates of mail headers (Date:, Received:) and the IMAP4
// internal date.

#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

// Reads a header date leniently, accepting what real mailers write rather than only the
// strict form: an optional weekday (any case, abbreviated or full), day and English month
// name in either order ("7 Dec 2026", "Dec 7 2026", the ctime shape "Mon Dec  7 01:37:22
// 2026"), "07-Dec-2026" as IMAP4 writes it, 2-digit years (00-49 are 20xx, 50-99 19xx)
// and 3-digit years (+1900), a time with or without seconds and an optional AM/PM, the
// zones "+hhmm", "-hhmm", "+hh:mm", "UT", "UTC", "GMT", "Z", the US zones EST/EDT, CST/CDT,
// MST/MDT, PST/PDT and the military single letters (taken as UTC, as RFC 2822 advises
// since their signs were historically mixed up), comments in parentheses and extra blanks
// or commas anywhere. The ISO shape "2026-12-07 01:37:22" (also with "T" and a zone) is
// accepted too. A date without any zone is taken as UTC; unknown zone names are ignored.
// On success stores the moment as seconds since 1970 and, when `local14` is given, the
// same moment in the machine's local time as 14 digits YYYYMMDDhhmmss. Returns false,
// leaving the outputs untouched, when no complete and valid day, month and year are found
// or the moment lies outside the years 1000 to 9999 (in UTC as written, or in local time).
bool ParseDate(std::string_view text, int64_t& seconds_since_1970, std::string* local14 = nullptr);

// The moment as a header date in local time: "Mon, 7 Dec 2026 01:37:22 +0100" (a zero
// offset is written "-0000", as the server's other dates are).
std::string FormatDate(int64_t seconds_since_1970);

// The moment as an IMAP4 internal date in local time: "07-Dec-2026 01:37:22 +0100". Unlike
// FormatDate, a zero offset is written "+0000": IMAP4 clients expect a real zone here.
std::string FormatImapDate(int64_t seconds_since_1970);

// Text longer than this is not a date; ParseDate gives up on it without reading it all.
inline constexpr std::size_t kMaxDateText = 1024;

}  // namespace fm
