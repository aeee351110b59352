#pragma once
// The server root: builds the shared context and the working folders, repairs what the
// previous run left behind, and starts the control channel and the services. After
// Start the main thread only runs the watchdog over it.

#include <array>
#include <memory>
#include <string>

#include "core/control_pipe.h"
#include "core/svr_context.h"
#include "core/watchdog.h"
#include "delivery/file_picker.h"
#include "delivery/list_pending_sweep.h"
#include "integrations/filter_agents.h"
#include "net/io_listener.h"

namespace fm {

class CPipeListener : public IServerActivity {
 public:
  // Builds everything under `program_folder`: loads the configuration, creates the
  // working folders, finishes pending message deletions and checks network storage.
  explicit CPipeListener(std::string program_folder);
  // Orderly stop: the control channel, then the services, then the context.
  ~CPipeListener() override;

  CPipeListener(const CPipeListener&) = delete;
  CPipeListener& operator=(const CPipeListener&) = delete;

  // Repairs the queue folders and starts the control channel, the enabled services and
  // the delivery of queued mail. Returns 1 on success, 0 when already running or when the
  // control thread could not be created (then nothing else is started).
  int Start();

  bool IsIdle() const override;
  bool HasControlClients() const override { return control_pipe_.ClientCount() > 0; }
  bool DeliveryIdle() const override { return !picker_ || picker_->Idle(); }

  CSvrContext& Context() { return *context_; }
  const CControlPipe& ControlPipe() const { return control_pipe_; }
  // The listeners in slot order: smtpd, smtpd TLS, pop3d, pop3d TLS, imap4d, imap4d TLS,
  // rocd.
  CIoListener& Listener(std::size_t slot) { return *listeners_.at(slot); }
  static constexpr std::size_t kListenerCount = 7;

 private:
  void StartListeners();

  std::unique_ptr<CSvrContext> context_;
  CControlPipe control_pipe_;
  std::array<std::unique_ptr<CIoListener>, kListenerCount> listeners_;
  CFilterAgents* filter_agents_ = nullptr;  // owned by the context
  std::unique_ptr<CFilePicker> picker_;
  std::unique_ptr<CListPendingSweep> list_sweep_;
  // Released after the control socket has stopped and before it is destroyed: its
  // clients report their end to it.
  std::shared_ptr<void> remote_operation_;
};

}  // namespace fm
