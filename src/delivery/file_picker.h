#pragma once
// The picker: one scanner thread per queue folder finds queued messages, decides whether
// they are due, claims each by renaming it from ".eml" to ".out" and hands it to the pool
// of delivery workers. The rename is the only hand-over: a file belongs to whoever renamed
// it, so scanners and workers never need a lock between them, and the start-up repair turns
// any ".out" a crash left back into ".eml".
//
// Scanning: a scanner with nothing queued looks again after 300 ms, or as soon as a file
// arrives; a file in "delay" is due once "smtpsend/delivery/retryinterval" seconds have
// passed since it was written; "smtpsend/delivery/stop" holds everything where it is.
// When the workers fall behind (more than 128 waiting local messages, or 96 others), the
// scanners wait; if that lasts an hour without a single hand-over, the process ends with
// exit code 4444 so that the supervisor restarts it.
//
// Thread-safety: Start, Stop and the destructor belong to the owner's thread; Idle may be
// called from any thread.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "delivery/folder_watch.h"
#include "delivery/pick_pool.h"
#include "delivery/pick_request.h"
#include "delivery/remote_claim.h"

namespace fm {

class CSvrContext;
class IOutboundLimits;

// The back-pressure rule; the defaults are the server's, tests shorten the stall.
struct PickerLimits {
  std::size_t max_waiting_local = 128;
  std::size_t max_waiting_other = 96;
  std::chrono::seconds max_stall{3600};
};

class CFilePicker {
 public:
  // `process` runs for every claimed file on a delivery worker. The context needs its
  // configuration, journal and mailbox store; all three and `limits` must outlive the
  // picker.
  CFilePicker(CSvrContext& context, PickProcess process, IOutboundLimits& limits, PickerLimits pressure = {});
  // Stop, then the workers finish what they hold.
  ~CFilePicker();

  CFilePicker(const CFilePicker&) = delete;
  CFilePicker& operator=(const CFilePicker&) = delete;

  // Starts one scanner per queue folder and extra queue folder. False when a thread could
  // not be created; the picker is then stopped again.
  bool Start();
  // Scanners leave at their next turn and busy workers finish their message; returns once
  // all have. Claimed files still waiting for a worker stay claimed: the start-up repair
  // queues them again.
  void Stop();

  // Nothing waiting for a worker and no worker busy.
  bool Idle();

  CPickPool& Pool() { return pool_; }

 private:
  struct Folder {
    std::string path;
    int kind;
    bool delay;
  };
  using Clock = std::chrono::steady_clock;

  void Scan(const Folder& folder);
  bool Due(const Folder& folder, const std::string& path) const;
  // Hands one queued file to the pool; false when nothing was handed over. Its waits
  // sleep on the scanner's `pause`.
  bool Dispatch(const Folder& folder, const std::string& path, FolderWatch& pause);
  // Waits while the pool is saturated; false when the picker stopped meanwhile.
  bool WaitForRoom(int kind, FolderWatch& pause);
  void Post(const Folder& folder, std::string claimed, std::string bind_ip, std::string host, PickProcess process,
            std::unique_ptr<CDeliverySlots> slots);
  void RefreshPoolSize();

  CSvrContext& context_;
  PickProcess process_;
  IOutboundLimits& limits_;
  CPostponedRecipients postponed_;
  PickerLimits pressure_;
  CPickPool pool_;
  StopSignal stop_;
  std::vector<std::thread> scanners_;
  std::atomic<Clock::rep> last_dispatch_;
};

}  // namespace fm
