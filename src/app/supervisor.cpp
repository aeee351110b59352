#include "app/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/exit_codes.h"

namespace fm {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

sigset_t ChildSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  return set;
}

sigset_t StopOrChildSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGCHLD);
  return set;
}

// Waits for one of `set` (which must be blocked). Returns the signal number, or 0 when
// `deadline` passed first. Without a deadline it waits as long as it takes.
int WaitForSignal(const sigset_t& set, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int signo;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return 0;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      signo = ::sigtimedwait(&set, nullptr, &timeout);
    } else {
      signo = ::sigwaitinfo(&set, nullptr);
    }
    if (signo > 0) return signo;
    // EAGAIN is the timeout (re-checked above against the clock); EINTR is a stop/continue
    // of the supervisor itself. Both just mean "wait again".
    if (errno != EAGAIN && errno != EINTR) return 0;
  }
}

// Reaps `pid` if it has ended. True with `status` filled when it has.
bool TryReap(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

void Reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;       // errno of the failed step when pid < 0
  bool exec_failed = false;  // the error came from execv (the file), not from fork
};

// Starts "<path> /s". An execv failure comes back through a close-on-exec pipe, so the
// caller can tell "the file cannot be run" from "the server ran and failed".
Spawned SpawnServer(const std::string& path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, errno, false};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {-1, error, false};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // If the supervisor is killed outright nobody would ever restart or stop this server,
    // and a new supervisor would start a second one beside it; better it goes too (it is
    // built to be ended abruptly). The getppid check closes the race with an early death.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("/s"), nullptr};
    ::execv(path.c_str(), argv);
    int error = errno;
    [[maybe_unused]] ssize_t ignored = ::write(pipe_fds[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    int status;
    Reap(pid, status);
    return {-1, exec_error, true};
  }
  return {pid, 0, false};
}

// Errors that restarting cannot cure: the file is missing, not executable, or not a
// program. Anything else (ETXTBSY during an upgrade, ENOMEM, ...) may pass.
bool IsPermanentExecError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case ELOOP:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// SIGTERM, then SIGKILL after kStopGrace, and reaps the server in either case.
void StopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  int status = 0;
  for (;;) {
    if (TryReap(pid, status)) break;
    if (WaitForSignal(ChildSignal(), deadline) == 0) {
      if (TryReap(pid, status)) break;
      SupervisorLog(platform::EventType::kWarning,
                    "server (pid %d) still running %lld s after SIGTERM, sending SIGKILL",
                    static_cast<int>(pid), static_cast<long long>(kStopGrace.count()));
      ::kill(pid, SIGKILL);
      Reap(pid, status);
      break;
    }
  }
  SupervisorLog(platform::EventType::kInformation, "%s", DescribeServerEnd(status).c_str());
}

void LogStopping(int signo) {
  SupervisorLog(platform::EventType::kInformation, "supervisor stopping (signal %d: %s)", signo,
                ::strsignal(signo));
}

}  // namespace

milliseconds RestartBackoff::NextDelay(milliseconds ran_for) {
  if (ran_for >= kShortRun) {
    last_delay_ = milliseconds::zero();
  } else if (last_delay_ <= milliseconds::zero()) {
    last_delay_ = kFirstDelay;
  } else {
    last_delay_ = std::min(last_delay_ * 2, kMaxDelay);
  }
  return last_delay_;
}

std::string DescribeServerEnd(int wait_status) {
  char line[256];
  if (WIFEXITED(wait_status)) {
    int status = WEXITSTATUS(wait_status);
    std::string_view meaning = DescribeExitStatus(status);
    std::snprintf(line, sizeof line, "server exited with status %d: %.*s", status,
                  static_cast<int>(meaning.size()), meaning.data());
  } else if (WIFSIGNALED(wait_status)) {
    int signo = WTERMSIG(wait_status);
    const char* name = ::strsignal(signo);
    std::snprintf(line, sizeof line, "server killed by signal %d (%s)%s", signo,
                  name != nullptr ? name : "unknown signal",
                  WCOREDUMP(wait_status) ? ", core dumped" : "");
  } else {
    std::snprintf(line, sizeof line, "server changed state (wait status 0x%x)",
                  static_cast<unsigned>(wait_status));
  }
  return line;
}

void BlockSupervisorSignals() {
  sigset_t set = StopOrChildSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void SupervisorLog(platform::EventType type, const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  platform::ReportEvent(type, message);

  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s ferrymail-supervisor: %s\n", stamp, message);
}

int RunSupervisor(const SupervisorOptions& options) {
  using platform::EventType;
  RestartBackoff backoff;
  SupervisorLog(EventType::kInformation, "supervisor started (pid %d), server %s",
                static_cast<int>(::getpid()), options.server_path.c_str());
  for (;;) {
    const auto started = Clock::now();
    Spawned server = SpawnServer(options.server_path);
    if (server.pid < 0 && server.exec_failed && IsPermanentExecError(server.error)) {
      SupervisorLog(EventType::kError, "cannot run server %s: %s; supervisor ends",
                    options.server_path.c_str(), std::strerror(server.error));
      return 1;
    }

    if (server.pid < 0) {
      SupervisorLog(EventType::kError, "cannot start server %s: %s", options.server_path.c_str(),
                    std::strerror(server.error));
    } else {
      SupervisorLog(EventType::kInformation, "server started (pid %d)", static_cast<int>(server.pid));
      int status = 0;
      for (;;) {
        int signo = WaitForSignal(StopOrChildSignals(), std::nullopt);
        if (signo == SIGCHLD) {
          // SIGCHLD signals merge and one may be left over from the previous server, so
          // the signal only says "look"; waitpid says whether this server ended.
          if (TryReap(server.pid, status)) break;
          continue;
        }
        if (signo == 0) continue;
        SupervisorLog(EventType::kInformation, "stop requested, stopping server (pid %d)",
                      static_cast<int>(server.pid));
        StopServer(server.pid);
        LogStopping(signo);
        return 0;
      }
      SupervisorLog(EventType::kWarning, "%s", DescribeServerEnd(status).c_str());
    }

    const auto ran_for = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    const milliseconds delay = backoff.NextDelay(ran_for);
    if (delay > milliseconds::zero()) {
      SupervisorLog(EventType::kInformation, "server ran %lld ms; restarting it in %lld s",
                    static_cast<long long>(ran_for.count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
      int signo = WaitForSignal(StopSignals(), Clock::now() + delay);
      if (signo != 0) {
        LogStopping(signo);
        return 0;
      }
    } else {
      SupervisorLog(EventType::kInformation, "restarting the server");
    }
  }
}

}  // namespace fm
