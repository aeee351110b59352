#pragma once
// The header fields that describe a message or a MIME part to a mail client: what IMAP4
// ENVELOPE, BODYSTRUCTURE and the header criteria of SEARCH read. Kept apart from the rest
// of a header (Received chains and signatures are most of its bytes), they are small
// enough to cache for every message of a folder.

#include <string>
#include <string_view>

namespace fm {

// Every part keeps its Content-* fields; a message (the top part, or one a message/rfc822
// part holds) keeps its address, date, subject and identity fields too, each at every
// occurrence, and its first Received field (the newest hop, which dates it).
enum class PartKind { kPart, kMessage };

// Whether `name` (any case) is kept at every occurrence for a part of `kind`.
bool KeepsEveryField(std::string_view name, PartKind kind);

// The kept fields of `header` (a header block), whole lines with their continuation
// lines, in the order they appear, followed by an empty line: itself a header block, on
// which GetHeader, AnyHeader and FilterHeaderFields give the same answers as on `header`
// for every kept field (for Received: the first one only). Bare-LF lines stay as they are,
// and so do lines without a colon, which no field query matches.
std::string PartFields(std::string_view header, PartKind kind);

}  // namespace fm
