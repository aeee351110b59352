/*
 * Writes MIME trees to a flat little-endian record and reads them back with bounds checks.
 * EncodeNode walks the tree in preorder, writing each node's fixed fields and then its child count
 * ahead of the children themselves. TreeReader mirrors that order with one cursor over the bytes,
 * checking every range against the message size and capping both depth and node count.
 * DecodeMimeTree accepts the record only when the root parses and no bytes are left over.
 */
#include "mime/mime_tree_record.h"

#include <algorithm>

#include "mime/mime_structure.h"

namespace fm {
namespace {

constexpr std::size_t kMaxTypeBytes = 255;

// Low byte first: 0x0102 in 4 bytes comes out as 02 01 00 00.
void PutNumber(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, std::string_view text, int length_bytes) {
  PutNumber(out, text.size(), length_bytes);
  out += text;
}

void EncodeNode(const MimePart& part, std::string& out) {
  PutNumber(out, part.header_offset, 8);
  PutNumber(out, part.header_length, 8);
  PutNumber(out, part.body_offset, 8);
  PutNumber(out, part.body_length, 8);
  PutNumber(out, part.lines, 8);
  // Cut to 255 bytes so the length fits its one-byte prefix.
  PutText(out, std::string_view(part.type).substr(0, kMaxTypeBytes), 1);
  PutText(out, std::string_view(part.subtype).substr(0, kMaxTypeBytes), 1);
  PutText(out, part.fields, 4);
  // The count goes before the children, so a reader knows how many nodes to recurse into.
  PutNumber(out, part.children.size(), 4);
  for (const MimePart& child : part.children) EncodeNode(child, out);
}

class TreeReader {
 public:
  TreeReader(std::string_view bytes, std::uint64_t message_size) : bytes_(bytes), size_(message_size) {}

  bool Node(MimePart& part, int depth) {
    // The root is depth 0, and every node (the root included) is counted, so at most kMaxMimeParts
    // + 1 nodes are accepted.
    if (depth > kMaxMimeDepth || ++parts_ > kMaxMimeParts + 1) return false;
    std::uint64_t child_count = 0;
    if (!Range(part.header_offset, part.header_length) || !Range(part.body_offset, part.body_length) ||
        !Number(part.lines, 8) || !Text(part.type, 1) || !Text(part.subtype, 1) || !Text(part.fields, 4) ||
        !Number(child_count, 4))
      return false;
    // Every child takes at least its fixed fields, so a count the bytes cannot hold is a lie.
    if (child_count > (bytes_.size() - at_) / kMinNodeBytes) return false;
    part.children.resize(static_cast<std::size_t>(child_count));
    for (MimePart& child : part.children)
      if (!Node(child, depth + 1)) return false;
    return true;
  }

  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  // Five u64 fields, two u8 lengths, the u32 fields length and the u32 child count: 40 + 1 + 1 + 4
  // + 4 = 50 bytes.
  static constexpr std::size_t kMinNodeBytes = 5 * 8 + 1 + 1 + 4 + 4;

  bool Number(std::uint64_t& value, int bytes) {
    if (bytes_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)])}
               << (8 * i);
    at_ += static_cast<std::size_t>(bytes);
    return true;
  }

  bool Range(std::size_t& offset, std::size_t& length) {
    std::uint64_t start = 0, count = 0;
    if (!Number(start, 8) || !Number(count, 8)) return false;
    // Written as a subtraction so start + count cannot overflow: with a 100-byte message, start 90
    // and count 20 fail because 20 > 100 - 90.
    if (start > size_ || count > size_ - start) return false;
    offset = static_cast<std::size_t>(start);
    length = static_cast<std::size_t>(count);
    return true;
  }

  bool Text(std::string& text, int length_bytes) {
    std::uint64_t length = 0;
    if (!Number(length, length_bytes) || length > bytes_.size() - at_) return false;
    text.assign(bytes_.substr(at_, static_cast<std::size_t>(length)));
    at_ += static_cast<std::size_t>(length);
    return true;
  }

  std::string_view bytes_;
  std::uint64_t size_;
  std::size_t at_ = 0;
  std::size_t parts_ = 0;
};

}  // namespace

void EncodeMimeTree(const MimePart& root, std::string& out) { EncodeNode(root, out); }

bool DecodeMimeTree(std::string_view bytes, std::uint64_t message_size, MimePart& out) {
  TreeReader reader(bytes, message_size);
  MimePart root;
  // The tree is built in a local and moved into `out` only on success, so a rejected record leaves
  // `out` as it was.
  if (!reader.Node(root, 0) || !reader.AtEnd()) return false;
  out = std::move(root);
  return true;
}

}  // namespace fm
