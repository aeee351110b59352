/*
 * Checks three parsing helpers of the POP3 maildrop against table and example cases: message
 * numbers given by a client, the unique id built from a stored name, and the download-range start
 * time read from header-style text.
 */
#include "pop3/pop3_maildrop.h"

#include <gtest/gtest.h>

#include <ctime>

namespace fm {
namespace {

TEST(Pop3MaildropTest, MessageNumbers) {
  struct Case {
    const char* text;
    // nullopt marks text that must be refused; eighteen nines still fit in long long while
    // nineteen overflow it, and zero, signs, spaces, trailing letters and empty text are all
    // refused.
    std::optional<long long> number;
  } cases[] = {
      {"1", 1}, {"42", 42}, {"999999999999999999", 999999999999999999LL}, {"0", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {"1 ", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt},
      {"9999999999999999999", std::nullopt}, {"1x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMessageNumber(c.text), c.number) << c.text;
}

TEST(Pop3MaildropTest, UniqueIdsKeepTheUid) {
  // An A is prefixed and the first dot gives way to a leading zero on what follows it (.17 becomes
  // 017, .1.2 becomes 01.2); with no dot, or a dot first, only the A is added.
  EXPECT_EQ(Pop3UniqueId("0202601010000000001.17"), "A0202601010000000001017");
  EXPECT_EQ(Pop3UniqueId("0202601010000000001.1.2"), "A020260101000000000101.2");
  EXPECT_EQ(Pop3UniqueId("nodot"), "Anodot");
  EXPECT_EQ(Pop3UniqueId(".hidden"), "A.hidden");
}

TEST(Pop3MaildropTest, DownloadRange) {
  bool invalid = false;
  // Empty text, or downloadrange other than yes, gives no start, and empty text leaves invalid
  // false.
  EXPECT_FALSE(DownloadRangeStart("", invalid));
  EXPECT_FALSE(invalid);
  EXPECT_FALSE(DownloadRangeStart("downloadrange: no\r\ndownloaddatetime: 2024-05-01 08:30:00\r\n", invalid));

  // The expected start is built in local time with mktime: tm_year counts from 1900, tm_mon from
  // 0, and tm_isdst -1 lets mktime decide daylight saving.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 8;
  local.tm_min = 30;
  local.tm_isdst = -1;
  const std::int64_t expected = std::mktime(&local);
  // Seconds may be left out, %20 may stand for the space, and slashes, T and dots are also taken
  // as separators, with the seconds added on (07 gives expected + 7).
  EXPECT_EQ(DownloadRangeStart("downloadrange: yes\r\ndownloaddatetime: 2024-05-01 08:30\r\n", invalid), expected);
  EXPECT_EQ(DownloadRangeStart("downloadrange: yes\r\ndownloaddatetime: 2024-05-01%2008:30:00\r\n", invalid),
            expected);
  EXPECT_EQ(DownloadRangeStart("downloadrange: yes\r\ndownloaddatetime: 2024/05/01T08.30.07\r\n", invalid),
            expected + 7);
  // A date with no time, free text or non-digit fields gives no start and sets invalid.
  for (const char* bad : {"2024-05-01", "yesterday at ten", "2024-xx-01 08:30:00"}) {
    EXPECT_FALSE(DownloadRangeStart(std::string("downloadrange: yes\r\ndownloaddatetime: ") + bad + "\r\n", invalid));
    EXPECT_TRUE(invalid) << bad;
  }
}

}  // namespace
}  // namespace fm
