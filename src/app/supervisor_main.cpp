// ferrymail-supervisor: starts FerrymailSvr and starts it again whenever it ends.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/supervisor.h"
#include "platform/event_log.h"
#include "platform/file_util.h"
#include "platform/program_folder.h"

namespace {

constexpr const char* kUsage = "usage: ferrymail-supervisor [--server PATH] [--help]";

void PrintHelp() {
  std::printf(
      "%s\n"
      "Runs '<its own folder>/FerrymailSvr /s' and restarts it each time it ends, waiting\n"
      "1 s, 2 s, 4 s ... (at most 60 s) while runs last under 10 s. SIGTERM, SIGINT or\n"
      "SIGHUP stop the server (SIGTERM, SIGKILL after 10 s) and then the supervisor.\n"
      "Log: $FERRYMAIL_HOME/log/supervisor.log (or the executable's folder), syslog, stderr.\n"
      "  --server PATH   run this executable instead of FerrymailSvr\n"
      "  --help          show this text\n",
      kUsage);
}

// Opens the event log with its file copy under <program folder>/log. Without that folder
// the supervisor must still run, so it then logs to syslog (and stderr) only.
void OpenSupervisorLog() {
  const std::string folder = fm::platform::ProgramPath("log");
  if (fm::platform::MakeFolders(folder, fm::platform::kPrivateFolderMode)) {
    fm::platform::OpenEventLog("ferrymail-supervisor", fm::platform::ProgramPath("log/supervisor.log"));
    return;
  }
  int error = errno;
  fm::platform::OpenEventLog("ferrymail-supervisor", "");
  fm::SupervisorLog(fm::platform::EventType::kWarning, "cannot create log folder %s: %s; logging to syslog only",
                    folder.c_str(), std::strerror(error));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that a stop request arriving during start-up waits for the
  // supervision loop instead of killing the process with the server half started.
  fm::BlockSupervisorSignals();

  fm::SupervisorOptions options;
  options.server_path = fm::platform::ExecutableFolder() + "/FerrymailSvr";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--server" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options.server_path = argv[++i];
      continue;
    }
    if (arg.starts_with("--server=") && arg.size() > 9) {
      options.server_path = std::string(arg.substr(9));
      continue;
    }
    std::fprintf(stderr, "ferrymail-supervisor: %s '%s'\n%s\n",
                 arg == "--server" || arg.starts_with("--server=") ? "missing path after" : "unknown argument",
                 argv[i], kUsage);
    return 2;
  }

  OpenSupervisorLog();
  return fm::RunSupervisor(options);
}
