#pragma once
// The MIME tree of a stored message (RFC 2045, RFC 2046) as IMAP4 FETCH sees it: BODY and
// BODYSTRUCTURE describe it, and BODY[section] addresses its parts by the numbers of
// RFC 3501 section 6.4.5. Multiparts are split with the boundary-line rule of
// mime_structure.h, so IMAP4 sees the same parts as the rest of the server. Each part
// carries what describes it (its Content-* fields and, for a message, the fields clients
// list it by), so that a cached tree answers ENVELOPE and BODYSTRUCTURE without the file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

struct MimePart {
  // The part's header block, the blank line ending it included (for the top part, the
  // message header). A part without a blank line is all header and has an empty body.
  std::size_t header_offset = 0, header_length = 0;
  // What follows the blank line, up to (not including) the line break in front of the next
  // boundary line: the part payload.
  std::size_t body_offset = 0, body_length = 0;
  // Lower-cased, from Content-Type up to its first ";". Without a usable Content-Type this
  // is text/plain, or message/rfc822 for the parts of a multipart/digest. A multipart or
  // message/rfc822 that is not taken apart (no boundary, no boundary line, nesting or part
  // limit reached) is text/plain, so every composite part here has children.
  std::string type = "text", subtype = "plain";
  // The part's kept header fields as a header block of their own (PartFields): kPart
  // fields for a part, kMessage fields for the message itself and for one a message/rfc822
  // part holds.
  std::string fields;
  // Lines of the body (line breaks, plus one for a last line without one) for text/* and
  // message/rfc822 parts, whose BODYSTRUCTURE gives the count; 0 for others.
  std::size_t lines = 0;
  // multipart/*: its parts in order; message/rfc822: exactly one child, the encapsulated
  // message as a whole (its header and body).
  std::vector<MimePart> children;
};

// The tree of `message` (a stored message file: header, blank line, body), offsets counted
// from its first byte. Lines may end in CR LF or a bare LF; any bytes are accepted.
// Preamble and epilogue of a multipart belong to no part; a part whose closing boundary
// line is missing runs to the end of the enclosing body. Nesting is cut at kMaxMimeDepth
// and the tree holds at most kMaxMimeParts parts (mime_structure.h); time is in
// proportion to the size times the depth.
MimePart ParseMimeTree(std::string_view message);

// The part named by an RFC 3501 section 6.4.5 part number such as "1" or "2.1.3" (digits
// and dots only, no leading zeros); nullptr when there is no such part or the number is
// malformed. For a message that is not multipart, "1" names the message itself, whose
// body is then the one part. Below a message/rfc822 part the numbers count the parts of
// the encapsulated message: "2.1" is the first part of the message that "2" holds when
// that message is multipart, or that message itself (its body) when it is not.
const MimePart* FindMimePart(const MimePart& root, std::string_view number);

}  // namespace fm
