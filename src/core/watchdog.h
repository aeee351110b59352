#pragma once
// The watchdog that the main thread runs for the life of the process. It measures the
// resident memory and the open descriptors and ends the process when a limit is passed;
// the supervisor then starts a fresh one. The limits grow with the delivery pool size
// ("smtpsend/minthreads") and "system/maxmem", and the tighter ones apply only while
// the server is idle, so a busy server is not cut off mid-work.

#include <cstdint>
#include <optional>
#include <string>

#include "core/exit_codes.h"

namespace fm {

class CConfig;

// What the watchdog asks of the server it guards. Called from the main thread while
// other threads run, so implementations read atomics or take their own locks.
class IServerActivity {
 public:
  virtual ~IServerActivity() = default;
  // No control client, no connection, no busy delivery worker (or the control thread
  // has stopped).
  virtual bool IsIdle() const = 0;
  virtual bool HasControlClients() const = 0;
  // Every worker of the delivery pool is idle.
  virtual bool DeliveryIdle() const = 0;
};

// The memory base M in bytes: "system/maxmem" megabytes, at least 300 MB.
uint64_t MemoryBase(int maxmem_megabytes);
// The pool size T that scales the limits: "smtpsend/minthreads", at least 256.
int64_t ScaledThreads(int minthreads);

struct WatchdogVerdict {
  ExitReason reason;
  std::string message;
  int code;  // the code reported with the exit (the descriptor count for those limits)
};

// Memory check: over T MB + M while idle, or over (T + 50) MB + M while no control client
// is connected and delivery is idle.
std::optional<WatchdogVerdict> CheckMemory(uint64_t resident_bytes, uint64_t memory_base, int64_t threads,
                                           bool idle, bool control_clients, bool delivery_idle);
// Descriptor check; the first limit that applies wins.
std::optional<WatchdogVerdict> CheckHandles(int64_t handles, int64_t threads, bool idle, bool control_clients);

// Runs the checks every 2.5 s forever, ending the process through EndProcess when a
// limit is passed.
[[noreturn]] void RunWatchdog(const CConfig& config, const IServerActivity& server);

}  // namespace fm
