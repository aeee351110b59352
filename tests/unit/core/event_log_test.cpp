/*
 * Tests CEventLog, which keeps journals indexed 0 to 17 in memory; GetJournal renders each as a
 * header line and CRLF entries newest first, capped by SetMaxItems. Flush, or a thread whose
 * interval is the second constructor argument, writes entries to log/temp.log as "index|line", and
 * a new instance over the same config reads them back. Journal 17 counts top senders instead of
 * storing lines. With log/dailylog set, entries also go to dated journal files, which Flush
 * expires. CTranscript writes buffered per-protocol transcript files through the log.
 */
#include "core/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "core/config.h"
#include "core/transcript.h"
#include "platform/time_format.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

// Lines of a journal as GetJournal returns them, header first.
std::vector<std::string> Lines(const std::string& text) {
  // Splits on CRLF only, and text after the last CRLF is dropped, so a journal holding only its
  // header gives one line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// home is declared first so it exists when config is built from its path, since members are
// initialized in declaration order.
class EventLogTest : public testing::Test {
 protected:
  TempFolder home;
  CConfig config{home.path()};
};

TEST_F(EventLogTest, JournalReadsHeaderThenNewestFirst) {
  CEventLog log(config);
  log.SystemError(0, "first");
  // SystemError records into journal 9, with the code shown as 0x and eight hex digits.
  log.SystemError(2, "second");
  auto lines = Lines(log.GetJournal(9));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Error Code\tDescription\tDate");
  EXPECT_TRUE(lines[1].starts_with("0x00000002\tsecond\t"));
  EXPECT_TRUE(lines[2].starts_with("0x00000000\tfirst\t"));
  // Indexes outside 0 to 17 read as empty, and WriteJournal on such an index must not crash.
  EXPECT_EQ(log.GetJournal(18), "");
  EXPECT_EQ(log.GetJournal(-1), "");
  log.WriteJournal(18, "ignored\r\n");
}

TEST_F(EventLogTest, FullJournalDropsItsOldestLine) {
  CEventLog log(config);
  log.SetMaxItems(500);
  // SmtpCommand fills journal 11. Entry 500 pushes the count past the cap of 500, so entry 0 is
  // dropped, leaving 500 down to 1.
  for (int i = 0; i < 501; ++i) log.SmtpCommand(i, "10.0.0.1", "NOOP", true);
  auto lines = Lines(log.GetJournal(11));
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_TRUE(lines[1].starts_with("500\t"));
  EXPECT_TRUE(lines[500].starts_with("1\t"));
}

struct MaxItemsCase {
  int requested;
  int effective;
};

class MaxItemsTest : public EventLogTest, public testing::WithParamInterface<MaxItemsCase> {};

// The 200 AntiSpam entries go into journal 13 before the cap changes, so the line count shows that
// lowering the cap also trims stored entries. A request of 5 keeps 5 entries and gives 6 lines;
// 3001 keeps all 200 and gives 201 lines.
TEST_P(MaxItemsTest, OutOfRangeValuesBecomeOneHundred) {
  CEventLog log(config);
  for (int i = 0; i < 200; ++i) log.AntiSpam("a", "b", std::to_string(i));
  log.SetMaxItems(GetParam().requested);
  EXPECT_EQ(log.MaxItems(), GetParam().effective);
  EXPECT_EQ(Lines(log.GetJournal(13)).size(), static_cast<std::size_t>(std::min(200, GetParam().effective)) + 1);
}

// Only values from 5 to 3001 are taken as given; anything else, including 0 and negatives, becomes
// 100.
INSTANTIATE_TEST_SUITE_P(Table, MaxItemsTest,
                         testing::Values(MaxItemsCase{4, 100}, MaxItemsCase{5, 5}, MaxItemsCase{0, 100},
                                         MaxItemsCase{-3, 100}, MaxItemsCase{3001, 3001},
                                         MaxItemsCase{3002, 100}, MaxItemsCase{150, 150}));

TEST_F(EventLogTest, TempLogCarriesJournalsAcrossARestart) {
  {
    CEventLog log(config);
    log.MessageReceived("192.0.2.1", "a@x", "b@y", "kept");
    log.AuthError("LOGIN", "192.0.2.2", "u", "bad");
    // Only the flush persists: the entry added after it is not written on destruction. The
    // reloaded journal 0 therefore has the header and one entry, and journal 6 keeps the AuthError
    // entry.
    log.Flush();
    log.MessageReceived("192.0.2.1", "a@x", "b@y", "lost: after the last flush");
  }
  CEventLog log(config);
  auto received = Lines(log.GetJournal(0));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[1].starts_with("192.0.2.1\ta@x\tb@y\tkept\t"));
  EXPECT_EQ(Lines(log.GetJournal(6)).size(), 2u);
}

TEST_F(EventLogTest, FlushThreadWritesTempLogOnItsOwn) {
  // A 50 ms flush interval; the loop below polls for up to about two seconds.
  CEventLog log(config, std::chrono::milliseconds(50));
  log.SystemError(0, "flushed by the thread");
  for (int i = 0; i < 100 && home.Read("log/temp.log").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(home.Read("log/temp.log").starts_with("9|0x00000000\tflushed by the thread\t"));
}

// Each temp.log line is "index|text". A line is dropped if it has no bar, has an index outside 0
// to 16, or is 523 bytes or more counting its LF. A kept line is cut to 512 bytes including its
// CRLF. An index with no digits counts as 0, embedded NULs are kept, and a final unterminated line
// still loads.
TEST_F(EventLogTest, GarbageInTempLogIsSkipped) {
  std::string temp = "0|good one\r\n";
  temp += "no bar at all\r\n";
  temp += "18|index too high\r\n";
  temp += "-1|negative index\r\n";
  temp += "99999999999|huge index\r\n";
  temp += "3|" + std::string(520, 'x') + "\r\n";  // 523 bytes with its LF: too long
  temp += "3|" + std::string(518, 'y') + "\r\n";  // 522 bytes: kept, cut to 512
  // The explicit length 12 keeps the embedded NUL, where the literal alone would end.
  temp += std::string("4|with\0nul\r\n", 12);
  temp += "\xff\xfe|no digits read as journal 0\r\n";
  temp += "17|top senders are not stored as lines\r\n";
  temp += "5|last line without a break";
  TempFolder other;
  other.Write("log/temp.log", temp);
  CConfig other_config(other.path());
  CEventLog log(other_config);
  // Entries come back newest first, so the later "no digits" line, read into journal 0, comes
  // before "good one".
  EXPECT_EQ(Lines(log.GetJournal(0)), (std::vector<std::string>{"Client IP\tFrom\tTo\tSubject\tDate",
                                                                 "no digits read as journal 0", "good one"}));
  EXPECT_EQ(Lines(log.GetJournal(3)).size(), 2u);
  // Cut to the line limit, still ending in its line break.
  EXPECT_NE(log.GetJournal(3).find(std::string(510, 'y') + "\r\n"), std::string::npos);
  EXPECT_EQ(log.GetJournal(4), std::string(JournalHeader(4)) + std::string("with\0nul\r\n", 10));
  EXPECT_NE(log.GetJournal(5).find("last line without a break"), std::string::npos);
}

TEST_F(EventLogTest, DisablingClearsEverythingAndStopsRecording) {
  CEventLog log(config);
  log.LocalDelivery("a", "b", "c");
  log.AddTopSender("s@x", "", "", "");
  // Disabling empties every journal, top senders included, and drops new entries until the log is
  // enabled again.
  log.SetEnabled(false);
  log.LocalDelivery("a", "b", "c");
  EXPECT_EQ(log.GetJournal(10), JournalHeader(10));
  EXPECT_EQ(log.GetJournal(17), JournalHeader(17));
  log.SetEnabled(true);
  log.LocalDelivery("a", "b", "c");
  EXPECT_EQ(Lines(log.GetJournal(10)).size(), 2u);
}

TEST_F(EventLogTest, TopSendersRenderByCount) {
  CEventLog log(config);
  // Each sender is grouped as AU:user when a user is given, else as FW:forward/ip when a forward
  // address is given, else as SR:sender. So c@x counts for user1 despite its forward address,
  // giving user1 2 of 4 and placing it first as the highest count.
  log.AddTopSender("a@x", "user1", "", "");
  log.AddTopSender("b@x", "", "", "");
  log.AddTopSender("c@x", "user1", "fw@x", "");
  log.AddTopSender("d@x", "", "fw@x", "10.0.0.1");
  EXPECT_EQ(log.GetJournal(17),
            std::string(JournalHeader(17)) + "AU:user1\t2/4\r\nSR:b@x\t1/4\r\nFW:fw@x/10.0.0.1\t1/4\r\n");
}

TEST_F(EventLogTest, DailyFilesGetEachLineAndExpireAfterTheirDays) {
  // A dailylog of 7 turns on daily journal files kept for that many days.
  config.SetInt("log/dailylog", 7, false);
  CEventLog log(config);
  log.MessageSent("mx.example", "a@x", "b@y", "10.0.0.1");
  const platform::LocalTime now = platform::NowLocal();
  char name[64];
  std::snprintf(name, sizeof name, "log/Journal-%04d%02d%02d-enMessageSent.log", now.year, now.month, now.day);
  // A MessageSent line starts with from, to and IP, then the host.
  EXPECT_TRUE(home.Read(name).starts_with("a@x\tb@y\t10.0.0.1\tmx.example\t"));

  auto age = [&](const std::string& file, int days) {
    home.Write(file, "old");
    struct utimbuf times {};
    // Backdates the file's access and modification times by the given number of days plus one
    // minute.
    times.actime = times.modtime = ::time(nullptr) - days * 86400 - 60;
    ::utime((home / file).c_str(), &times);
  };
  age("log/Journal-20200101-enMessage.log", 9);
  age("log/journal-20200102-enAntiSpam.log", 8);
  age("log/Journal-20200103-enRBLS.log", 7);
  age("log/SMTP20200101.log", 30);
  // Flush runs expiry. The 9- and 8-day files go, the lowercase name included, while the file just
  // over 7 days old stays. The SMTP transcript file is not a journal file, so it stays too.
  log.Flush();
  EXPECT_FALSE(home.Exists("log/Journal-20200101-enMessage.log"));
  EXPECT_FALSE(home.Exists("log/journal-20200102-enAntiSpam.log"));
  EXPECT_TRUE(home.Exists("log/Journal-20200103-enRBLS.log"));
  EXPECT_TRUE(home.Exists("log/SMTP20200101.log"));
  EXPECT_TRUE(home.Exists(name));
}

TEST_F(EventLogTest, TranscriptsAreBufferedAndGoToThePerProtocolFile) {
  CEventLog log(config);
  const platform::LocalTime now = platform::NowLocal();
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", now.year, now.month, now.day);
  {
    // The last argument enables writing; output stays buffered until the transcript is destroyed
    // at the end of this block.
    CTranscript transcript(log, kTranscriptPop3, "10.0.0.9", true);
    transcript.Begin();
    transcript.Server("+OK ready\r\n");
    transcript.Client("RETR 1\r\n");
    transcript.DataSent(1234, true);
    EXPECT_FALSE(home.Exists(std::string("log/POP3") + date + ".log"));  // still buffered
  }
  const std::string pop3 = home.Read(std::string("log/POP3") + date + ".log");
  // Begin writes a leading CRLF, and each line carries [S] or [C] and the bracketed address.
  // DataSent adds a byte-count line and a dot line.
  EXPECT_TRUE(pop3.starts_with("\r\n"));
  EXPECT_NE(pop3.find("\r\n[S]\t[10.0.0.9]\t+OK ready\r\n[C]\t[10.0.0.9]\tRETR 1\r\n[1234 data sent]\r\n.\r\n"),
            std::string::npos);

  CTranscript smtp(log, kTranscriptSmtp, "10.0.0.10", true);
  const std::string line(1000, 'x');
  // 21 lines of 1000 bytes, 21000 in all, pass the buffer's limit and force a write while the
  // transcript is still alive.
  for (int i = 0; i < 21; ++i) smtp.Client(line);
  EXPECT_TRUE(home.Exists(std::string("log/SMTP") + date + ".log"));  // passed the block size

  // With writing disabled, Begin, Server and even Flush create no file.
  CTranscript off(log, kTranscriptSmtpOut, "10.0.0.11", false);
  off.Begin();
  off.Server("220 hi\r\n");
  off.Flush();
  EXPECT_FALSE(home.Exists(std::string("log/SMTP OUT") + date + ".log"));
}

TEST_F(EventLogTest, HugeFieldsAreCutNotCopiedWhole) {
  CEventLog log(config);
  const std::string megabyte(1 << 20, 'm');
  log.MessageReceived(megabyte, megabyte, megabyte, megabyte);
  auto lines = Lines(log.GetJournal(0));
  ASSERT_EQ(lines.size(), 2u);
  // Each field is cut, the first one to 48 characters, and the whole line with its CRLF stays
  // within kJournalLineMax.
  EXPECT_EQ(lines[1].substr(0, 49), std::string(48, 'm') + "\t");
  EXPECT_LE(lines[1].size() + 2, kJournalLineMax);
}

}  // namespace
}  // namespace fm
