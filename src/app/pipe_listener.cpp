#include "app/pipe_listener.h"

#include "core/program_folders.h"
#include "core/startup_repair.h"

namespace fm {

namespace {

std::string ControlSocketPath(const std::string& program_folder) {
  return program_folder + "/lock/" + kControlPipeGuid + ".sock";
}

}  // namespace

CPipeListener::CPipeListener(std::string program_folder)
    : context_(std::make_unique<CSvrContext>(program_folder)),
      control_pipe_(ControlSocketPath(program_folder), &context_->EventLog()) {
  context_->SetRoot(this);
  CreateProgramFolders(context_->Config());
  FinishPendingMessageDeletions(program_folder);
  CheckNetworkStorage(context_->Config(), context_->EventLog());
}

CPipeListener::~CPipeListener() { control_pipe_.Stop(); }

int CPipeListener::Start() {
  if (!control_pipe_.IsStopped()) return 0;
  const CConfig& config = context_->Config();
  RecoverQueueFolders(config.ProgramFolder(), ExtraQueueFolders(config));
  if (!control_pipe_.Start()) return 0;
  return 1;
}

bool CPipeListener::IsIdle() const {
  if (control_pipe_.IsStopped()) return true;
  return control_pipe_.ClientCount() == 0;
}

}  // namespace fm
