// "idx1.dat" is read straight into memory on every folder listing, and a damaged or
// planted file must never yield an entry whose texts run past their fields or whose name
// leaves the folder.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "store/mail_index.h"

namespace {

bool Terminated(const char* field) { return std::memchr(field, '\0', fm::kIndexTextMax + 1) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<fm::MailIndexEntry> entries;
  if (!fm::DecodeIndex(input, entries)) {
    if (!entries.empty()) std::abort();  // a rejected index yields nothing
    return 0;
  }
  if (entries.empty() || entries.size() * sizeof(fm::MailIndexEntry) != size) std::abort();
  for (const fm::MailIndexEntry& entry : entries) {
    if (!Terminated(entry.name) || !Terminated(entry.subject) || !Terminated(entry.from) ||
        !Terminated(entry.to))
      std::abort();
    std::string_view name = entry.Name();
    if (name.empty() || name[0] != '0' || name.find('/') != std::string_view::npos) std::abort();
    if (entry.Size() < fm::kMinMessageBytes) std::abort();
  }
  return 0;
}
