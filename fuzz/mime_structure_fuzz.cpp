// The structure parse runs on every delivered message before anything else looks at it,
// so it must survive any bytes; its ranges must lie inside the message, and the stored
// line it yields must read back to the same layout.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/mime_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fm::MimeStructure structure = fm::ParseMimeStructure(input);
  if (structure.leaves.empty() || structure.leaves.size() > fm::kMaxMimeParts) std::abort();
  std::size_t previous_end = 0;
  for (const fm::MimeLeaf& leaf : structure.leaves) {
    if (leaf.offset > input.size() || leaf.length > input.size() - leaf.offset) std::abort();
    if (leaf.offset < previous_end) std::abort();  // leaves come in order and never overlap
    previous_end = leaf.offset + leaf.length;
  }

  int flags = static_cast<int>(size % 100000);
  std::string line = fm::MimeParserLine(structure, flags);
  constexpr std::string_view kPrefix = "X-Mime-Parser: ";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0 || line.size() < kPrefix.size() + 2) std::abort();
  std::string_view value = std::string_view(line).substr(kPrefix.size(), line.size() - kPrefix.size() - 2);
  fm::MimeStructure read;
  int read_flags = -1;
  if (!fm::ParseMimeParserValue(value, read, read_flags)) std::abort();
  if (read_flags != flags || read.alternative != structure.alternative ||
      read.leaves.size() != structure.leaves.size())
    std::abort();
  for (std::size_t i = 0; i < read.leaves.size(); ++i)
    if (read.leaves[i].offset != structure.leaves[i].offset || read.leaves[i].length != structure.leaves[i].length)
      std::abort();

  // The input read as a stored value must not crash either.
  fm::ParseMimeParserValue(input, read, read_flags);
  return 0;
}
