// Zip archives arrive as attachments, so their central directory is outside input:
// truncated, encrypted, self-overlapping or claiming absurd sizes and counts. Listing
// reads only the directory and stops at the name bound.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/zip_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  if (auto names = fm::platform::ListZipNames(archive, 100); names && names->size() > 100) std::abort();
  return 0;
}
