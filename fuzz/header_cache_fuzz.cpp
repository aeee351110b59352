// "fields1.dat" is read on the first look at a folder and its trees drive FETCH answers, so
// a damaged or planted file must never yield a tree whose ranges leave the message it
// claims to describe, nor make the reader run away.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/mime_tree.h"
#include "mime/mime_tree_record.h"
#include "store/header_cache.h"

namespace {

void CheckRanges(const fm::MimePart& part, std::uint64_t size) {
  if (part.header_offset > size || part.header_length > size - part.header_offset ||
      part.body_offset > size || part.body_length > size - part.body_offset)
    std::abort();
  for (const fm::MimePart& child : part.children) CheckRanges(child, size);
}

void CheckRecord(const fm::HeaderCacheRecord& record) {
  if (record.name.empty() || record.name.find('/') != std::string_view::npos) std::abort();
  fm::MimePart tree;
  if (!fm::DecodeMimeTree(record.tree, record.size, tree)) return;
  CheckRanges(tree, record.size);
  // What the reader accepts, the writer gives back byte for byte.
  std::string again;
  fm::EncodeMimeTree(tree, again);
  if (again != record.tree) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (fm::IsHeaderCacheHeader(input)) input.remove_prefix(fm::kHeaderCacheHeaderSize);
  bool damaged = false;
  const std::size_t used = fm::ScanHeaderCache(
      input, damaged, [&](const fm::HeaderCacheRecord& record, std::size_t offset, std::size_t length) {
        if (offset + length > input.size()) std::abort();
        CheckRecord(record);
      });
  if (used > input.size()) std::abort();
  // The tree reader on its own, for inputs that are a bare tree.
  fm::HeaderCacheRecord bare;
  bare.name = "0";
  bare.size = size;
  bare.tree = std::string_view(reinterpret_cast<const char*>(data), size);
  CheckRecord(bare);
  return 0;
}
