#pragma once
// A MIME tree (mime_tree.h) as bytes, for caches that keep the trees of many messages on
// disk. Little-endian, one node after another in preorder; each node is
//
//   u64 header_offset, u64 header_length, u64 body_offset, u64 body_length, u64 lines,
//   u8 type length, type, u8 subtype length, subtype, u32 fields length, fields,
//   u32 number of children
//
// The reader is strict: any number out of bounds or byte left over rejects the record.

#include <cstdint>
#include <string>
#include <string_view>

#include "mime/mime_tree.h"

namespace fm {

// Appends the encoding of `root` to `out`. Types longer than 255 bytes cannot come out of
// ParseMimeTree's checks in practice; they are cut.
void EncodeMimeTree(const MimePart& root, std::string& out);

// Reads a tree written by EncodeMimeTree for a message of `message_size` bytes. False, with
// `out` unspecified, when the bytes are short, long or inconsistent: a range outside the
// message, more than kMaxMimeParts parts, nesting deeper than kMaxMimeDepth, or a length
// that runs past the end.
bool DecodeMimeTree(std::string_view bytes, std::uint64_t message_size, MimePart& out);

}  // namespace fm
