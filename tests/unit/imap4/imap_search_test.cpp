/*
 * Parses SEARCH criteria with ImapSearch::Parse, mostly from text split by SplitImapArguments, and
 * checks Matches against three messages. One was relayed, with CRLF lines and encoded words; one
 * was written locally with bare LF; the third's file is gone. Results are strings of '1' and '0'
 * in that order. A message's header and full text are reached only through callbacks, so tests can
 * count how often each is read. SetUp fixes the local time zone for the date rules, and TearDown
 * restores the old one.
 */
#include "imap4/imap_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap4/imap_arguments.h"

namespace fm {
namespace {

// The header of a message that went through two relays, with encoded words, a folded
// subject, a repeated field and a field without a value.
constexpr std::string_view kRelayedHeader =
    "Received: from relay.example.org by mx.example.com;\r\n\tTue, 10 Mar 2026 23:30:00 +0000\r\n"
    "Received: from client by relay.example.org; Tue, 3 Mar 2026 10:00:00 +0000\r\n"
    "From: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\r\n"
    "To: Alice <alice@example.com>\r\n"
    "Cc: bob@example.net\r\n"
    "Cc: carol@example.net\r\n"
    "Subject: Quarterly =?iso-8859-1?Q?=DCbersicht?=\r\n folded part\r\n"
    "Date: Mon, 9 Mar 2026 12:00:00 +0000\r\n"
    "X-Empty:\r\n"
    "\r\n";
// Holds Invoice in mixed case, plus non-ASCII bytes that a BODY row searches in another case. The
// Subject's word Quarterly appears only in the header.
constexpr std::string_view kRelayedBody = "The Invoice is attached. \xC3\x84RGER\r\n";

// A message written by a local tool: bare LF line ends, no Received field, raw UTF-8.
constexpr std::string_view kLocalHeader =
    "Date: Mon, 5 Jan 2026 12:00:00 +0000\n"
    "Subject: \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 hello\n"
    "X-Empty: something\n"
    "\n";
constexpr std::string_view kLocalBody = "hello world\n";

// timegm reads the parts as UTC whatever TZ says, so each fixture is a fixed moment. Utc(2026, 3,
// 9, 23, 30) is 00:30 on 10 March in the zone SetUp sets.
std::int64_t Utc(int year, int month, int day, int hour, int minute) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  return static_cast<std::int64_t>(::timegm(&parts));
}

class ImapSearchTest : public ::testing::Test {
 protected:
  // Days are taken in local time; a zone one hour east of UTC puts the fixtures' late
  // evening UTC moments on the next local day, so the tests show which clock is read.
  void SetUp() override {
    // The old TZ is kept for TearDown, and tzset makes the C library use the new zone at once.
    if (const char* zone = std::getenv("TZ")) saved_zone_ = zone;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();

    // The full texts live in the fixture, so the views the message callbacks return stay valid for
    // the whole test.
    relayed_text_.assign(kRelayedHeader).append(kRelayedBody);
    local_text_.assign(kLocalHeader).append(kLocalBody);

    relayed_.sequence = 3;
    relayed_.uid = 30;
    relayed_.flags = 0x01 | 0x08;  // \Seen \Flagged
    relayed_.size = 2000;
    relayed_.internal_date = Utc(2026, 3, 9, 23, 30);  // 10-Mar-2026 00:30 local
    // header yields the header alone, and message the header followed by the body; TEXT finds
    // header words by reading message alone.
    relayed_.header = [] { return kRelayedHeader; };
    relayed_.message = [this] { return std::string_view(relayed_text_); };

    local_.sequence = 1;
    local_.uid = 5;
    local_.size = 100;
    local_.internal_date = Utc(2026, 1, 1, 12, 0);
    local_.header = [] { return kLocalHeader; };
    local_.message = [this] { return std::string_view(local_text_); };

    // Its file was removed after the folder was listed.
    gone_.sequence = 2;
    gone_.uid = 7;
    gone_.flags = 0x02 | 0x20;  // \Answered \Deleted
    gone_.size = 500;
    gone_.internal_date = Utc(2026, 3, 10, 12, 0);
    // Empty views stand for the missing file, so even empty BODY and SUBJECT strings fail to match
    // this message.
    gone_.header = [] { return std::string_view(); };
    gone_.message = [] { return std::string_view(); };

    // These are what "*" stands for: "*" and "UID *" match only the relayed message, with sequence
    // 3 and UID 30.
    context_.largest_sequence = 3;
    context_.largest_uid = 30;
  }

  void TearDown() override {
    if (saved_zone_) {
      ::setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Which of the relayed, local and gone messages `search` matches, as "1" and "0".
  std::string Matches(const ImapSearch& search, const SearchContext& context) const {
    // Always in the order relayed, local, gone.
    std::string result;
    for (const SearchMessage* message : {&relayed_, &local_, &gone_})
      result += search.Matches(*message, context) ? '1' : '0';
    return result;
  }

  std::optional<std::string> saved_zone_;
  std::string relayed_text_;
  std::string local_text_;
  SearchMessage relayed_;
  SearchMessage local_;
  SearchMessage gone_;
  SearchContext context_;
};

struct Row {
  const char* criteria;  // as a client writes them after SEARCH
  const char* matches;   // relayed, local, gone
};

// Each row must parse; the callback chooses the search context.
void ExpectRows(const std::vector<Row>& rows, const std::function<std::string(const ImapSearch&)>& matches) {
  for (const Row& row : rows) {
    const std::optional<ImapSearch> search = ImapSearch::Parse(SplitImapArguments(row.criteria));
    ASSERT_TRUE(search) << row.criteria;
    EXPECT_EQ(matches(*search), row.matches) << row.criteria;
  }
}

TEST_F(ImapSearchTest, FlagsSizesAndSets) {
  // RECENT matches the unseen messages, KEYWORD and UNKEYWORD both match every message, and DRAFT
  // matches none outside a drafts folder. "UID 31:*" becomes 31:30, taken as 30:31, so it holds
  // UID 30; "2:*" covers sequences 2 and 3. LARGER with the largest 64-bit number matches nothing,
  // and SMALLER with it matches everything.
  ExpectRows(
      {
          {"ALL", "111"},
          {"SEEN", "100"},
          {"UNSEEN", "011"},
          {"OLD", "100"},
          {"NEW", "011"},
          {"RECENT", "011"},
          {"ANSWERED", "001"},
          {"UNANSWERED", "110"},
          {"DELETED", "001"},
          {"UNDELETED", "110"},
          {"FLAGGED", "100"},
          {"UNFLAGGED", "011"},
          {"seen", "100"},
          {"fLaGgEd", "100"},
          {"KEYWORD $Junk", "111"},
          {"UNKEYWORD $Junk", "111"},
          {"DRAFT", "000"},
          {"UNDRAFT", "111"},
          {"LARGER 500", "100"},
          {"SMALLER 500", "010"},
          {"LARGER 99", "111"},
          {"LARGER 18446744073709551615", "000"},
          {"SMALLER 18446744073709551615", "111"},
          {"UID 5:7", "011"},
          {"UID *", "100"},
          {"UID 31:*", "100"},
          {"UID 1,30", "100"},
          {"1,2", "011"},
          {"*", "100"},
          {"2:*", "101"},
      },
      [&](const ImapSearch& search) { return Matches(search, context_); });
}

TEST_F(ImapSearchTest, DraftsAreTheDraftsFolder) {
  // In the drafts folder every message counts as a draft, whatever its flags.
  SearchContext drafts = context_;
  drafts.drafts_folder = true;
  ExpectRows({{"DRAFT", "111"}, {"UNDRAFT", "000"}, {"NOT DRAFT", "000"}},
             [&](const ImapSearch& search) { return Matches(search, drafts); });
}

TEST_F(ImapSearchTest, Dates) {
  // BEFORE and SINCE compare local days. The relayed message's internal date is 00:30 on 10 March,
  // so it is since 10-Mar; the gone message's 12:00 UTC is 13:00 the same day. ON reads the first
  // Received field, 23:30 UTC on 10 March, which is 11 March locally. The local message has no
  // Received field and falls back to its Date, 5 January. SENTON reads Date: 12:00 UTC on 9 March
  // is 13:00 locally.
  ExpectRows(
      {
          // The internal date, local time: the relayed message came in at 00:30.
          {"BEFORE 10-Mar-2026", "010"},
          {"SINCE 10-Mar-2026", "101"},
          {"since 10-mar-2026", "101"},
          {"BEFORE \"2-Jan-2026\"", "010"},
          {"SINCE 1-Jan-2026", "111"},
          {"BEFORE 1-Jan-2026", "000"},
          // The first Received field, else the Date field; never the internal date.
          {"ON 11-Mar-2026", "100"},
          {"ON 10-Mar-2026", "000"},
          {"ON 3-Mar-2026", "000"},
          {"ON 05-Jan-2026", "010"},
          // The Date field.
          {"SENTON 9-Mar-2026", "100"},
          {"SENTBEFORE 9-Mar-2026", "010"},
          {"SENTSINCE 9-Mar-2026", "100"},
          {"SENTSINCE 5-Jan-2026", "110"},
          {"NOT SENTON 9-Mar-2026", "011"},
      },
      [&](const ImapSearch& search) { return Matches(search, context_); });
}

TEST_F(ImapSearchTest, HeaderFields) {
  // The encoded-word sender matches in either case, each repeated Cc field is searched, and the
  // folded Subject is matched unfolded. An empty string matches any message that has the field,
  // even an empty one. It never matches a message without the field, so X-Missing and the gone
  // message match nothing.
  ExpectRows(
      {
          {"FROM \"j\xC3\xBCrgen m\xC3\xBCller\"", "100"},
          {"FROM J\xC3\x9CRGEN", "100"},
          {"FROM juergen@EXAMPLE.org", "100"},
          {"TO alice", "100"},
          {"CC bob", "100"},
          {"CC carol", "100"},
          {"BCC alice", "000"},
          {"SUBJECT \"\xC3\xBC"
           "bersicht folded\"",
           "100"},
          {"SUBJECT \xC3\x9C"
           "BERSICHT",
           "100"},
          {"SUBJECT \xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "010"},
          {"SUBJECT \"\"", "110"},
          {"HEADER X-Empty \"\"", "110"},
          {"HEADER x-empty something", "010"},
          {"HEADER Date 2026", "110"},
          {"HEADER Received relay.example.org", "100"},
          {"HEADER X-Missing \"\"", "000"},
      },
      [&](const ImapSearch& search) { return Matches(search, context_); });
}

TEST_F(ImapSearchTest, BodyAndText) {
  // BODY searches only the body, so the header word Quarterly is missed there while TEXT finds it.
  // "Mar 2026" occurs only in the relayed header's dates.
  ExpectRows(
      {
          {"BODY invoice", "100"},
          {"BODY \"\xC3\xA4rger\"", "100"},
          {"BODY quarterly", "000"},
          {"BODY \"\"", "110"},
          {"TEXT quarterly", "100"},
          {"TEXT \"HELLO WORLD\"", "010"},
          {"TEXT \"Mar 2026\"", "100"},
          {"NOT BODY invoice", "011"},
      },
      [&](const ImapSearch& search) { return Matches(search, context_); });
}

TEST_F(ImapSearchTest, Combinations) {
  // OR takes the next two keys and NOT the next one, while keys in a row are ANDed; "1" is a
  // sequence set key. The parenthesis inside the quoted subject is text. CHARSET is taken in
  // either case before the first key.
  ExpectRows(
      {
          {"SEEN FLAGGED", "100"},
          {"SEEN ANSWERED", "000"},
          {"OR SEEN DELETED", "101"},
          {"OR OR SEEN DELETED SMALLER 200", "111"},
          {"OR SEEN OR DELETED SMALLER 200", "111"},
          {"NOT SEEN", "011"},
          {"NOT NOT SEEN", "100"},
          {"NOT NOT NOT SEEN", "011"},
          {"(SEEN) (LARGER 1000)", "100"},
          {"(OR SEEN ANSWERED) NOT DELETED", "100"},
          {"OR (FROM alice) (TO alice)", "100"},
          {"NOT (SEEN FLAGGED)", "011"},
          {"OR (SEEN FLAGGED) 1", "110"},
          {"((((UNSEEN))))", "011"},
          {"OR (SUBJECT \"folded part)\") (SUBJECT \"folded part\") SEEN", "100"},
          {"CHARSET UTF-8 SUBJECT \xC3\xBC"
           "bersicht",
           "100"},
          {"charset iso-8859-1 ALL", "111"},
      },
      [&](const ImapSearch& search) { return Matches(search, context_); });
}

// A literal reaches Parse as its bytes: blanks and parentheses in it are text.
TEST_F(ImapSearchTest, LiteralArguments) {
  // Built without SplitImapArguments, so each element reaches Parse as one argument.
  const struct {
    std::vector<std::string> arguments;
    const char* matches;
  } cases[] = {
      {{"BODY", "is attached"}, "100"},
      {{"SUBJECT",
        "Quarterly \xC3\x9C"
        "bersicht"},
       "100"},
      {{"HEADER", "To", "Alice <alice"}, "100"},
      {{"TEXT", "(not there"}, "000"},
  };
  for (const auto& row : cases) {
    const std::optional<ImapSearch> search = ImapSearch::Parse(row.arguments);
    ASSERT_TRUE(search) << row.arguments[1];
    EXPECT_EQ(Matches(*search, context_), row.matches) << row.arguments[1];
  }
}

std::string Repeat(std::string_view text, std::size_t count) {
  std::string repeated;
  for (std::size_t i = 0; i < count; ++i) repeated.append(text);
  return repeated;
}

// Wraps inside in depth pairs of parentheses; Nested(2, "SEEN") is "((SEEN))".
std::string Nested(std::size_t depth, std::string_view inside) {
  std::string text = Repeat("(", depth);
  text.append(inside);
  text.append(Repeat(")", depth));
  return text;
}

TEST(ImapSearchParseTest, RefusesBadSyntax) {
  // A date needs a one- or two-digit day, a three-letter month and a four-digit year naming a real
  // day, so 29-Feb-2026 fails. Sizes must fit in 64 bits, and sequence numbers start at 1. OR and
  // NOT need their operands. CHARSET is taken only first, and only with a key after it.
  const std::vector<std::string> texts = {
      "",
      "FOO",
      "SEENX",
      "SINCE 32-Foo-2026",
      "SINCE 32-Mar-2026",
      "SINCE 29-Feb-2026",
      "SINCE 0-Mar-2026",
      "SINCE 1-Mar-26",
      "SINCE 001-Mar-2026",
      "SINCE 1-March-2026",
      "SINCE 1/3/2026",
      "SINCE",
      "SENTON 1-Mar-2026x",
      "OR SEEN",
      "OR",
      "OR OR SEEN DELETED",
      "(SEEN",
      "SEEN)",
      "()",
      "(SEEN)(FLAGGED)",
      "(SEEN)x",
      "NOT",
      "NOT NOT",
      "LARGER x",
      "LARGER -1",
      "LARGER 18446744073709551616",
      "SMALLER",
      "UID 0",
      "UID",
      "UID x",
      "0",
      "1:0",
      "1,,2",
      "HEADER Subject",
      "HEADER",
      "KEYWORD",
      "FROM",
      "CHARSET",
      "CHARSET UTF-8",
      "SEEN CHARSET UTF-8",
      Nested(100, "SEEN"),
      Nested(ImapSearch::kMaxNesting + 1, "SEEN"),
  };
  // Only the first 80 characters are printed, since the nested texts are long.
  for (const std::string& text : texts)
    EXPECT_FALSE(ImapSearch::Parse(SplitImapArguments(text))) << text.substr(0, 80);
}

TEST_F(ImapSearchTest, Bounds) {
  // Builds count copies of key followed by last, which is count + 1 arguments in all.
  const auto parse = [](std::string_view key, std::size_t count, std::string_view last) {
    std::vector<std::string> arguments(count, std::string(key));
    arguments.emplace_back(last);
    return ImapSearch::Parse(arguments);
  };
  // kMaxCriteria arguments are accepted and one more is refused.
  EXPECT_TRUE(parse("SEEN", ImapSearch::kMaxCriteria - 1, "SEEN"));
  EXPECT_FALSE(parse("SEEN", ImapSearch::kMaxCriteria, "SEEN"));

  // Runs of NOT and OR are one level each, however long.
  const std::optional<ImapSearch> nots = parse("NOT", ImapSearch::kMaxCriteria - 1, "SEEN");
  ASSERT_TRUE(nots);
  EXPECT_EQ(Matches(*nots, context_), "011");

  // right_chain is OR UID 3000 OR UID 2999 and so on down to OR UID 2 UID 1, nesting to the right.
  // left_chain puts all 2999 ORs first, then the 3000 UID keys, nesting to the left. Both cover
  // UIDs 5, 7 and 30, so all three messages match.
  std::vector<std::string> right_chain;
  std::vector<std::string> left_chain(2999, "OR");
  for (int uid = 3000; uid >= 1; --uid) {
    if (uid > 1) right_chain.emplace_back("OR");
    for (std::vector<std::string>* chain : {&right_chain, &left_chain}) {
      chain->emplace_back("UID");
      chain->push_back(std::to_string(uid));
    }
  }
  for (const std::vector<std::string>& chain : {right_chain, left_chain}) {
    const std::optional<ImapSearch> search = ImapSearch::Parse(chain);
    ASSERT_TRUE(search);
    EXPECT_EQ(Matches(*search, context_), "111");
  }

  // kMaxNesting parentheses are the most a single plain key may sit in.
  const std::optional<ImapSearch> deepest =
      ImapSearch::Parse(SplitImapArguments(Nested(ImapSearch::kMaxNesting, "NOT SEEN")));
  EXPECT_FALSE(deepest);  // the NOT is one level too many
  const std::optional<ImapSearch> deep =
      ImapSearch::Parse(SplitImapArguments(Nested(ImapSearch::kMaxNesting, "UNSEEN")));
  ASSERT_TRUE(deep);
  EXPECT_EQ(Matches(*deep, context_), "011");
}

// Flags, sizes, sequence sets, keywords and the internal-date keys need neither part. Header
// fields, ON and the SENT keys need the header, BODY needs the message, and TEXT needs both.
TEST(ImapSearchParseTest, WhatIsRead) {
  const struct {
    const char* criteria;
    bool header;
    bool message;
  } cases[] = {
      {"SEEN UID 1:* 2 LARGER 5 BEFORE 1-Jan-2026 SINCE 1-Jan-2000 KEYWORD x", false, false},
      {"FROM x", true, false},
      {"NOT OR SEEN HEADER X-Spam yes", true, false},
      {"ON 1-Jan-2026", true, false},
      {"(SENTSINCE 1-Jan-2026)", true, false},
      {"NOT OR SEEN BODY x", false, true},
      {"TEXT x SUBJECT y", true, true},
  };
  for (const auto& row : cases) {
    const std::optional<ImapSearch> search = ImapSearch::Parse(SplitImapArguments(row.criteria));
    ASSERT_TRUE(search) << row.criteria;
    EXPECT_EQ(search->NeedsHeader(), row.header) << row.criteria;
    EXPECT_EQ(search->NeedsMessage(), row.message) << row.criteria;
  }
}

// Opening a message file is the expensive part of a search: cheap criteria are decided
// first, a settled AND or OR reads nothing more, and nothing is fetched twice.
TEST_F(ImapSearchTest, ReadsOnlyWhatDecides) {
  // Each row gives the flags to set and the exact header and message reads expected. A false SEEN
  // ends an AND before its BODY, and a true SEEN ends an OR. FROM is read once and fails before
  // BODY is read. BODY and TEXT share one message read. In OR BODY zzz HEADER To alice, the header
  // is read and matches, so the body is never read.
  const struct {
    const char* criteria;
    int flags;
    int header_calls;
    int message_calls;
  } cases[] = {
      {"SEEN", 0, 0, 0},
      {"OR FLAGGED NOT DELETED 1:* UID 1:* LARGER 5 SINCE 1-Jan-2000 UNDRAFT KEYWORD x", 0, 0, 0},
      {"NOT (OR SEEN (ANSWERED SMALLER 10))", 0, 0, 0},
      {"BODY x SEEN", 0, 0, 0},
      {"FROM x (TEXT y) SEEN", 0, 0, 0},
      {"OR BODY x SEEN", 0x01, 0, 0},
      {"NOT (BODY x UNSEEN)", 0x01, 0, 0},
      {"FROM nobody BODY x", 0, 1, 0},
      {"OR OR FROM zzz SUBJECT zzz OR SENTON 1-Jan-2000 ON 1-Jan-2000", 0, 1, 0},
      {"BODY zzz TEXT zzz", 0, 0, 1},
      {"OR BODY zzz TEXT zzz", 0, 0, 1},
      {"OR BODY zzz HEADER To alice", 0, 1, 0},
  };
  for (const auto& row : cases) {
    const std::optional<ImapSearch> search = ImapSearch::Parse(SplitImapArguments(row.criteria));
    ASSERT_TRUE(search) << row.criteria;
    int header_calls = 0;
    int message_calls = 0;
    // A copy of the relayed message with its flags replaced and callbacks that count each read.
    // The lambdas hold the counters by reference, so the copy is used only within this iteration.
    SearchMessage message = relayed_;
    message.flags = row.flags;
    message.header = [&] {
      ++header_calls;
      return kRelayedHeader;
    };
    message.message = [&] {
      ++message_calls;
      return std::string_view(relayed_text_);
    };
    // The result is ignored; only the reads are checked.
    search->Matches(message, context_);
    EXPECT_EQ(header_calls, row.header_calls) << row.criteria;
    EXPECT_EQ(message_calls, row.message_calls) << row.criteria;
  }
}

}  // namespace
}  // namespace fm
