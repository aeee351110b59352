// The one-pass index and the single-field lookup read "Name: value" blocks by the same
// rules; any input on which they disagree is a bug in one of them.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/field_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  const fm::FieldMap fields = fm::IndexFields(block);
  for (const auto& [name, value] : fields) {
    auto found = fm::FindFieldValue(block, name);
    if (!found || *found != value) std::abort();
  }
  return 0;
}
