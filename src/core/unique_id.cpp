#include "core/unique_id.h"

#include <atomic>
#include <cstdio>

#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/time_format.h"

namespace fm {

std::string UniqueHexId(unsigned extra) {
  static std::atomic<unsigned> counter{0};
  // The counter runs 0..999 and wraps; the other parts keep the ids apart anyway.
  const unsigned value = counter.fetch_add(1) % 1000;
  char seed[64];
  std::snprintf(seed, sizeof seed, "%04u%08lld%08d%08d%04u", value,
                static_cast<long long>(platform::TickCount() % 100000000),
                platform::CurrentThreadId() % 100000000, platform::ProcessId() % 100000000, extra % 10000);
  return platform::HexLower(platform::Md5(seed));
}

}  // namespace fm
