#pragma once
// The local control channel: administration tools on this machine connect to a
// Unix-domain stream socket "<program folder>/lock/{933495A9-9CBF-4517-80E5-9C08763A3984}.sock"
// and speak the remote-operation protocol over it, as they would over the TCP service.
// One thread accepts clients one after another; the number connected is one of the
// watchdog's idleness conditions.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace fm {

class CEventLog;

inline constexpr const char* kControlPipeGuid = "{933495A9-9CBF-4517-80E5-9C08763A3984}";

class CControlPipe {
 public:
  // Takes a connected client. Returns true when a processor now serves the client (it
  // calls the release routine it was given when the client ends); false when none could
  // be started, in which case the client is dropped at once.
  using ClientStarter = std::function<bool(platform::UniqueFd client, std::function<void()> release)>;

  // Failures to create the socket go to `log`'s system-error journal when one is given.
  explicit CControlPipe(std::string socket_path, CEventLog* log = nullptr);
  ~CControlPipe();

  CControlPipe(const CControlPipe&) = delete;
  CControlPipe& operator=(const CControlPipe&) = delete;

  // Serves clients through `starter` (none yet: clients are dropped). Call before Start.
  void SetClientStarter(ClientStarter starter) { starter_ = std::move(starter); }

  // Starts the thread. False when it is already running or cannot be created.
  bool Start();
  // Stops the thread and waits for it. Clients already handed over are not touched.
  void Stop();

  bool IsStopped() const { return stopped_.load(); }
  int ClientCount() const { return clients_.load(); }
  const std::string& SocketPath() const { return socket_path_; }

 private:
  void Run();
  platform::UniqueFd Listen();

  std::string socket_path_;
  CEventLog* log_;
  ClientStarter starter_;
  std::thread thread_;
  platform::UniqueFd wake_;  // eventfd: wakes the thread for Stop
  std::atomic<bool> stop_{true};
  std::atomic<bool> stopped_{true};
  std::atomic<int> clients_{0};
};

}  // namespace fm
