#pragma once
// The supervisor keeps FerrymailSvr running. The server has no orderly shutdown: it ends
// itself with a status naming the resource limit it passed and counts on being started
// again, so the supervisor's whole job is to notice each end, say why it happened, and
// restart without hammering the machine when the server keeps failing at start-up.

#include <chrono>
#include <string>

#include "platform/event_log.h"

namespace fm {

// How long to wait before the next start, given how long the last run lasted. A run
// shorter than kShortRun counts as a failure to come up: the wait starts at kFirstDelay
// and doubles with each further short run, up to kMaxDelay. A run of kShortRun or more
// was a real run that ended at a limit, so the next start is immediate and the doubling
// starts over. A negative ran_for (a clock oddity) counts as a short run.
class RestartBackoff {
 public:
  static constexpr std::chrono::milliseconds kShortRun{10'000};
  static constexpr std::chrono::milliseconds kFirstDelay{1'000};
  static constexpr std::chrono::milliseconds kMaxDelay{60'000};

  std::chrono::milliseconds NextDelay(std::chrono::milliseconds ran_for);

 private:
  std::chrono::milliseconds last_delay_{0};
};

// One line saying how the server ended, from a waitpid(2) status:
//   "server exited with status N: <meaning from the exit table>"
//   "server killed by signal N (<strsignal text>)", with ", core dumped" appended if so.
// Any other status gets a generic line with the raw value.
std::string DescribeServerEnd(int wait_status);

// How long a stop request lets the server react to SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{10};

// Blocks SIGTERM, SIGINT, SIGHUP and SIGCHLD so that RunSupervisor receives them with
// sigtimedwait, and ignores SIGPIPE so a vanished stderr reader cannot end the
// supervisor (the server gets both back to their defaults). Call first thing in main,
// while the process has one thread, so a stop request can never arrive unhandled.
void BlockSupervisorSignals();

// Writes one entry to the event log and a time-stamped copy to stderr.
void SupervisorLog(platform::EventType type, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

struct SupervisorOptions {
  std::string server_path;  // the server executable; started as "<server_path> /s"
};

// Starts the server and restarts it whenever it ends, until SIGTERM, SIGINT or SIGHUP.
// Needs BlockSupervisorSignals and an opened event log. Returns the supervisor's exit
// status: 0 after a stop request (the server was sent SIGTERM, then SIGKILL once
// kStopGrace passed, and reaped), 1 when the server executable is missing or cannot be
// executed at all (restarting could never help).
int RunSupervisor(const SupervisorOptions& options);

}  // namespace fm
