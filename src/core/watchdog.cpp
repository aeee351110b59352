/*
 * Watches the process from the main thread. Each pass sleeps 1.5 s and compares resident memory
 * with limits built from MemoryBase and ScaledThreads, then sleeps 1 s more and compares the open
 * descriptor count. Any verdict goes to EndProcess. CheckMemory and CheckHandles only decide from
 * the measured numbers and the server's activity flags. The memory base is read from the config
 * once, while the thread count and the activity flags are read fresh on every pass.
 */
#include "core/watchdog.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/config.h"
#include "platform/event_log.h"
#include "platform/process_stats.h"

namespace fm {

namespace {

constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kMinMemoryBase = 314572800;  // 300 MB
constexpr int64_t kMinThreads = 256;

// Puts one numeric value into a message; snprintf truncates anything past 127 characters.
std::string Format(const char* format, long long value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

uint64_t MemoryBase(int maxmem_megabytes) {
  uint64_t base = static_cast<uint64_t>(static_cast<uint32_t>(maxmem_megabytes)) * kMegabyte;
  return base < kMinMemoryBase ? kMinMemoryBase : base;
}

int64_t ScaledThreads(int minthreads) { return minthreads < kMinThreads ? kMinThreads : minthreads; }

std::optional<WatchdogVerdict> CheckMemory(uint64_t resident_bytes, uint64_t memory_base, int64_t threads,
                                           bool idle, bool control_clients, bool delivery_idle) {
  // With the minimum T = 256 and M = 300 MB, the idle limit is 556 MB and the delivery-idle limit
  // is 606 MB.
  const auto t = static_cast<uint64_t>(threads);
  // An idle server is held only to the tighter limit; the looser second limit is checked only when
  // the server is not idle.
  if (idle) {
    if (resident_bytes > t * kMegabyte + memory_base)
      return WatchdogVerdict{ExitReason::kMemoryWhileIdle,
                             Format("1.out of memory usage limit: %lld, clear now", static_cast<long long>(resident_bytes)),
                             0};
  } else if (!control_clients && delivery_idle) {
    if (resident_bytes > (t + 50) * kMegabyte + memory_base)
      return WatchdogVerdict{ExitReason::kMemoryDeliveryIdle,
                             Format("2.out of memory usage limit: %lld, clear now", static_cast<long long>(resident_bytes)),
                             0};
  }
  return std::nullopt;
}

std::optional<WatchdogVerdict> CheckHandles(int64_t handles, int64_t threads, bool idle, bool control_clients) {
  auto verdict = [&](ExitReason reason, const char* format) {
    return WatchdogVerdict{reason, Format(format, handles), static_cast<int>(handles)};
  };
  // With T = 256 the limits are over 15120 descriptors while idle, over 17120 with no control
  // client, and over 20120 in any state. They are tested in that order, so the number in the
  // message shows which limit was hit.
  if (handles > (threads + 500) * 20 && idle)
    return verdict(ExitReason::kHandleLimit1, "1. out of maximum handle count limit: %lld, clear now");
  if (handles > (threads + 600) * 20 && !control_clients)
    return verdict(ExitReason::kHandleLimit2, "2. out of maximum handle count limit: %lld, clear now");
  if (handles > (threads + 750) * 20)
    return verdict(ExitReason::kHandleLimit3, "3. out of maximum handle count limit: %lld, clear now");
  return std::nullopt;
}

void RunWatchdog(const CConfig& config, const IServerActivity& server) {
  using std::chrono::milliseconds;
  const uint64_t memory_base = MemoryBase(config.GetInt("system/maxmem"));
  bool first_pass = true;
  for (;;) {
    std::this_thread::sleep_for(milliseconds(1500));
    const int64_t threads = ScaledThreads(config.GetInt("smtpsend/minthreads"));
    const bool idle = server.IsIdle();
    if (auto verdict = CheckMemory(platform::ResidentBytes(), memory_base, threads, idle,
                                   server.HasControlClients(), server.DeliveryIdle()))
      EndProcess(verdict->reason, verdict->message, verdict->code);

    std::this_thread::sleep_for(milliseconds(1000));
    const int64_t handles = platform::OpenDescriptorCount();
    if (auto verdict = CheckHandles(handles, threads, server.IsIdle(), server.HasControlClients()))
      EndProcess(verdict->reason, verdict->message, verdict->code);
    if (first_pass) {
      platform::ReportEventF(platform::EventType::kInformation, "process started with %lld handles",
                             static_cast<long long>(handles));
      first_pass = false;
    }
  }
}

}  // namespace fm
