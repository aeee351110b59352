/*
 * Table tests for the supervisor's restart delay and for the text that describes how the server
 * child ended. RestartBackoff is given run lengths one after another, and each delay it returns is
 * checked. The tables show that a run under 10000 ms waits 1000 ms and that each further short run
 * doubles the wait up to 60000 ms. A run of 10000 ms or more restarts at once and resets the
 * doubling. DescribeServerEnd is checked against statuses built with the wait macros and against
 * each status in the exit table.
 */
#include "app/supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit_codes.h"

namespace fm {
namespace {

using std::chrono::milliseconds;

struct BackoffCase {
  const char* name;
  std::vector<long> ran_for_ms;     // successive run lengths
  std::vector<long> want_delay_ms;  // the delay after each of them
};

class RestartBackoffTest : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(RestartBackoffTest, DelaysFollowRunLengths) {
  const BackoffCase& c = GetParam();
  // The two vectors pair up by index, so unequal lengths would make the loop check delays against
  // the wrong runs.
  ASSERT_EQ(c.ran_for_ms.size(), c.want_delay_ms.size());
  // There is one fresh backoff per case, so the doubling carries from run to run within a case but
  // never from one case to the next.
  RestartBackoff backoff;
  for (size_t i = 0; i < c.ran_for_ms.size(); ++i) {
    EXPECT_EQ(backoff.NextDelay(milliseconds(c.ran_for_ms[i])).count(), c.want_delay_ms[i])
        << "after run " << i << " of " << c.ran_for_ms[i] << " ms";
  }
}

// The naming lambda reports each instance by its case name, such as ShortRunsDouble, instead of by
// an index.
INSTANTIATE_TEST_SUITE_P(
    Table, RestartBackoffTest,
    ::testing::Values(
        BackoffCase{"FirstShortRunWaitsOneSecond", {0}, {1000}},
        BackoffCase{"FirstLongRunRestartsAtOnce", {10000}, {0}},
        BackoffCase{"JustUnderTheLimitIsShort", {9999}, {1000}},
        BackoffCase{"ShortRunsDouble", {5, 5, 5, 5, 5, 5}, {1000, 2000, 4000, 8000, 16000, 32000}},
        BackoffCase{"DoublingStopsAtSixtySeconds",
                    {0, 0, 0, 0, 0, 0, 0, 0, 0},
                    {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}},
        BackoffCase{"LongRunResetsTheDoubling", {0, 0, 0, 60000, 0, 0}, {1000, 2000, 4000, 0, 1000, 2000}},
        BackoffCase{"RunsCountingTheWaitStillCountAsShort", {1500, 3000}, {1000, 2000}},
        BackoffCase{"NegativeRunCountsAsShort", {-5}, {1000}},
        BackoffCase{"ManyLongRunsNeverWait", {20000, 3600000, 10000}, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<BackoffCase>& p) { return std::string(p.param.name); });

struct EndCase {
  const char* name;
  int wait_status;
  const char* want;
};

class DescribeServerEndTest : public ::testing::TestWithParam<EndCase> {};

// The table covers these forms: exit status 0 is a normal end, any other exit status not in the
// exit table is an unexpected failure, a signal adds its name and a core-dump note, and any other
// status is shown as raw hex.
TEST_P(DescribeServerEndTest, MatchesTheLine) {
  EXPECT_EQ(DescribeServerEnd(GetParam().wait_status), GetParam().want);
}

// W_EXITCODE(status, signal) builds the value waitpid would store; 0x80 is the
// core-dump flag of a signalled status.
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeServerEndTest,
    ::testing::Values(
        EndCase{"NormalEnd", W_EXITCODE(0, 0), "server exited with status 0: normal end"},
        EndCase{"UnknownStatus", W_EXITCODE(1, 0), "server exited with status 1: unexpected failure"},
        EndCase{"ExecFailedInChild", W_EXITCODE(127, 0), "server exited with status 127: unexpected failure"},
        EndCase{"Killed", W_EXITCODE(0, SIGKILL), "server killed by signal 9 (Killed)"},
        EndCase{"Terminated", W_EXITCODE(0, SIGTERM), "server killed by signal 15 (Terminated)"},
        EndCase{"SegfaultWithCore", W_EXITCODE(0, SIGSEGV) | 0x80,
                "server killed by signal 11 (Segmentation fault), core dumped"},
        EndCase{"Stopped", W_STOPCODE(SIGSTOP), "server changed state (wait status 0x137f)"}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

// The server's own statuses are described with the exit table's text, whatever it says.
TEST(DescribeServerEnd, UsesTheExitTableForEveryServerStatus) {
  // For each of these twelve reasons, the reason's status wrapped as a plain exit must read
  // "server exited with status N: " followed by the table's own meaning text.
  const ExitReason reasons[] = {
      ExitReason::kMemoryWhileIdle, ExitReason::kMemoryDeliveryIdle, ExitReason::kHandleLimit1,
      ExitReason::kHandleLimit2,    ExitReason::kHandleLimit3,       ExitReason::kDeadSockets,
      ExitReason::kQueueFolderFull, ExitReason::kConnectionLimit,    ExitReason::kDeadLock,
      ExitReason::kRemovalListFull, ExitReason::kFlagTableFull,      ExitReason::kStatusFileLocked};
  for (ExitReason reason : reasons) {
    const ExitCodeInfo& info = ExitInfo(reason);
    EXPECT_EQ(DescribeServerEnd(W_EXITCODE(info.status, 0)),
              "server exited with status " + std::to_string(info.status) + ": " + info.meaning);
  }
}

}  // namespace
}  // namespace fm
