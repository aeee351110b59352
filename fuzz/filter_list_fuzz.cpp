// conf/filters.txt is edited by hand: no list may crash the loader's parser, and every
// line it returns either loads (a library path within the length limit, for a hosted
// line a mask and a parameter text) or carries the reason it does not.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "integrations/filter_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const fm::FilterLine& line : fm::ParseFilterList(text)) {
    if (!line.error.empty()) continue;
    if (line.library.empty() || line.library.size() > fm::kMaxFilterText) std::abort();
    if (line.hosted && (line.hosted_mask == 0 || line.parameter.empty())) std::abort();
    (void)fm::HostedEventMask(line.hosted_mask);
  }
  return 0;
}
