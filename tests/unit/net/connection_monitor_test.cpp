/*
 * Exercises CConnectionMonitor, which holds one record per connection keyed by address, service
 * and port, counts and lists them, and ends connections that sit idle or run too long. The fixture
 * builds a config rooted in a temporary folder, an event log on that config, and a monitor whose
 * one-hour sweep period leaves sweeping to explicit Sweep calls. Records given -1 have no socket;
 * the sweep tests use socketpairs so that the shutdown can be seen from the peer end. Removing a
 * record writes a line to a per-service connection journal in the event log.
 */
#include "net/connection_monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "core/config.h"
#include "core/event_log.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// The members are built in declaration order: the config needs the folder, the log needs the
// config, and the monitor needs both.
class ConnectionMonitorTest : public testing::Test {
 protected:
  TempFolder home;
  CConfig config{home.path()};
  CEventLog log{config};
  CConnectionMonitor monitor{config, log, std::chrono::hours(1)};  // sweeps only when asked
};

TEST_F(ConnectionMonitorTest, CountsPerServiceAndAddress) {
  monitor.Add("10.0.0.1", "pop3d", "5001", -1);
  monitor.Add("10.0.0.1", "pop3d", "5002", -1);
  monitor.Add("10.0.0.2", "pop3d", "5003", -1);
  monitor.Add("10.0.0.1", "smtpd", "5004", -1);
  monitor.Add("10.0.0.9", "web", "5005", -1);  // unknown services share the imap4d list
  EXPECT_EQ(monitor.Count("pop3d"), 3);
  EXPECT_EQ(monitor.Count("pop3d", "10.0.0.1"), 2);
  EXPECT_EQ(monitor.Count("imap4d"), 1);
  // Five records: three pop3d, one smtpd and the web connection filed under imap4d.
  EXPECT_EQ(monitor.Count(), 5);
  monitor.Remove("10.0.0.1", "pop3d", "5001");
  EXPECT_EQ(monitor.Count("pop3d", "10.0.0.1"), 1);
  monitor.Clear("pop3d");
  EXPECT_EQ(monitor.Count("pop3d"), 0);
  monitor.Clear();
  EXPECT_EQ(monitor.Count(), 0);
}

TEST_F(ConnectionMonitorTest, ListShowsDescriptionsAndSkipsDead) {
  monitor.Add("10.0.0.1", "smtpd", "4000", -1);
  monitor.Add("10.0.0.2", "smtpd", "4001", -1);
  monitor.Add("::1", "rocd", "4002", -1);
  monitor.SetDescription("10.0.0.1", "smtpd", "4000", "user@example.org");
  monitor.SetDescription("10.0.0.2", "smtpd", "4001", std::string(260, 'x'));  // too long: ignored
  // Each entry is address, colon, port, plus, an optional description ended by a slash, then the
  // age in seconds, with each line ending in CR LF. The 260-byte description was refused, so the
  // second entry has none.
  EXPECT_EQ(monitor.List("smtpd"), "10.0.0.1:4000+user@example.org/0s\r\n10.0.0.2:4001+0s\r\n");
  // The id passed here is the port followed by a plus and arbitrary text, and the record is still
  // found, so only the part before the plus decides the match.
  monitor.Disconnect("10.0.0.2", "smtpd", "4001+whatever");
  EXPECT_EQ(monitor.List("smtpd"), "10.0.0.1:4000+user@example.org/0s\r\n");
  // The IPv6 loopback is printed as it is, with no brackets, before its colon and port.
  EXPECT_EQ(monitor.List(), "10.0.0.1:4000+user@example.org/0s\r\n::1:4002+0s\r\n");
  EXPECT_EQ(monitor.Count("smtpd"), 1);  // the dead one is not counted
  EXPECT_EQ(monitor.Count(), 3);         // but still held until its session removes it
}

TEST_F(ConnectionMonitorTest, RemoveWritesTheConnectionJournals) {
  monitor.Add("10.0.0.1", "smtpd", "1", -1);
  monitor.Add("10.0.0.2", "pop3d", "2", -1);
  monitor.Add("10.0.0.3", "imap4d", "3", -1);
  monitor.Remove("10.0.0.1", "smtpd", "1");
  monitor.Remove("10.0.0.2", "pop3d", "2");
  monitor.Remove("10.0.0.3", "imap4d", "3");
  // Journal 4 got the smtpd record and journal 5 the pop3d one. Each line starts with the address,
  // a tab and a zero field.
  EXPECT_NE(log.GetJournal(4).find("10.0.0.1\t0\t"), std::string::npos);
  EXPECT_NE(log.GetJournal(5).find("10.0.0.2\t0\t"), std::string::npos);
}

TEST_F(ConnectionMonitorTest, SweepShutsIdleConnectionsAndSparesBusyOnes) {
  int idle[2], busy[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, idle), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, busy), 0);
  // With the smtpd timeout at zero, both records are past it once their last activity is pushed
  // five seconds back. Only the busy mark then decides which one survives the sweep.
  config.SetInt("smtpd/timeout", 0, false);
  ConnectionRecord* idle_record = monitor.Add("10.0.0.1", "smtpd", "1", idle[0]);
  ConnectionRecord* busy_record = monitor.Add("10.0.0.2", "smtpd", "2", busy[0]);
  idle_record->last_activity -= 5;
  busy_record->last_activity -= 5;
  // MarkBusy returns 1 for the socket of a known record and 0 for a number that no record holds.
  EXPECT_EQ(monitor.MarkBusy(busy[0]), 1);
  EXPECT_EQ(monitor.MarkBusy(12345), 0);
  monitor.Sweep();
  EXPECT_TRUE(idle_record->dead);
  EXPECT_EQ(idle_record->socket.load(), -1);
  char byte;
  // A zero-byte read means the socket was really shut down, not just flagged dead.
  EXPECT_EQ(::recv(idle[1], &byte, 1, 0), 0);  // the peer sees the end
  EXPECT_FALSE(busy_record->dead);
  // Once ClearBusy is called, the same record falls under the idle rule on the next sweep.
  monitor.ClearBusy(busy[0]);
  monitor.Sweep();
  EXPECT_TRUE(busy_record->dead);
  for (int fd : {idle[0], idle[1], busy[0], busy[1]}) ::close(fd);
}

TEST_F(ConnectionMonitorTest, OverLongSessionsAreEndedToo) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A one-second session limit, with the start moved back five seconds, puts the session past its
  // limit whatever its activity.
  config.SetInt("pop3d/sessiontimeout", 1, false);
  ConnectionRecord* record = monitor.Add("10.0.0.1", "pop3d", "1", pair[0]);
  record->start -= 5s;
  monitor.Sweep();
  EXPECT_TRUE(record->dead);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(ConnectionMonitorTest, TooManyLeakedRecordsEndTheProcess) {
  config.SetInt("imap4d/timeout", 0, false);
  // Sixty-five idle records with no socket to shut remain as leaked records. The sweep then ends
  // the process, and EXPECT_EXIT runs it in a child process so that the test binary itself
  // survives.
  for (int i = 0; i < 65; ++i) {
    ConnectionRecord* record = monitor.Add("10.0.0.1", "imap4d", std::to_string(i), -1);
    record->last_activity -= 5;
  }
  EXPECT_EXIT(monitor.Sweep(), testing::ExitedWithCode(44), "");
}

}  // namespace
}  // namespace fm
