// A damaged log/temp.log must reload without a crash; whatever it holds, every line a
// journal keeps fits the line limit, and a line cut to fit keeps its line break.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/journal_ring.h"
#include "core/temp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  fm::JournalRing rings[fm::kJournalCount];
  fm::ParseTempLog(file, [&](int index, std::string_view line) {
    if (index < 0 || index >= fm::kJournalCount || line.size() >= fm::kMaxTempLogLine) std::abort();
    fm::JournalRing& ring = rings[index];
    ring.Push(line, 7);
    std::string_view stored;
    bool newest = true;
    ring.ForEachNewestFirst([&](std::string_view kept) {
      if (newest) stored = kept;
      newest = false;
    });
    if (stored.size() > fm::kJournalLineMax) std::abort();
    if (line.size() > fm::kJournalLineMax && !stored.ends_with("\r\n")) std::abort();
    if (line.size() <= fm::kJournalLineMax && stored != line) std::abort();
  });
  for (auto& ring : rings)
    if (ring.size() > 7) std::abort();
  return 0;
}
