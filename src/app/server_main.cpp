// FerrymailSvr runs only as "FerrymailSvr /s", started by ferrymail-supervisor, which
// starts it again whenever it ends. Any other invocation returns 0 and touches nothing,
// so a stray start by hand cannot disturb a running installation.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/pipe_listener.h"
#include "app/server_main.h"
#include "core/watchdog.h"
#include "platform/event_log.h"
#include "platform/file_util.h"
#include "platform/process_stats.h"
#include "platform/program_folder.h"

namespace {

// The server has no terminal: its output goes to the event log and the journals.
void DetachFromTerminal() {
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
}

}  // namespace

namespace fm {

int RunServer(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "/s") != 0) return 0;

  fm::platform::ApplyServerUmask();
  // Without TZ, glibc reads the zone file's status again on every mktime, which stored
  // messages call; naming the system's zone file settles it once per start. A TZ given by
  // the environment is kept.
  ::setenv("TZ", ":/etc/localtime", 0);
  DetachFromTerminal();
  // A peer that closes its end must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  fm::platform::RaiseDescriptorLimit();

  const std::string& home = fm::platform::ProgramFolder();
  fm::platform::MakeFolders(home + "/log");
  fm::platform::OpenEventLog("FerrymailSvr", home + "/log/events.log");

  try {
    fm::CPipeListener root(home);
    root.Start();
    fm::RunWatchdog(root.Context().Config(), root);
  } catch (const std::exception& error) {
    fm::platform::ReportEventF(fm::platform::EventType::kError, "server stopped by an exception: %s", error.what());
  } catch (...) {
    fm::platform::ReportEvent(fm::platform::EventType::kError, "server stopped by an unknown exception");
  }
  return 0;
}

}  // namespace fm
