#pragma once
// BODY and BODYSTRUCTURE of RFC 3501 section 7.4.2: a description of a message's MIME
// tree that lets a client show the parts and fetch only the ones it needs.

#include <string>

#include "mime/mime_tree.h"

namespace fm {

// The parenthesised BODY (extended false) or BODYSTRUCTURE (extended true) of `part`, a
// node of ParseMimeTree, without the item name. It reads only the tree (each part's kept
// fields, sizes and line counts), so a cached tree serves as well as a fresh parse. Types, subtypes and parameter
// names are written in lower case.
//  - A single part: type, subtype, the parameters "charset" and "name" of Content-Type
//    (NIL when it has neither), Content-ID, Content-Description (each NIL when missing),
//    Content-Transfer-Encoding ("7BIT" when missing) and the size of the body; then for
//    text/* the number of lines of the body, for message/rfc822 the ENVELOPE, the
//    structure of the encapsulated message and the number of lines. BODYSTRUCTURE adds
//    NIL for the MD5, the disposition ("(" type ("filename" name) ")", the list NIL when
//    no filename is given; NIL without Content-Disposition) and NIL for the language.
//  - A multipart: the structures of its parts one after the other, then its subtype;
//    BODYSTRUCTURE adds the Content-Type parameters clients use (boundary, type, start,
//    protocol, micalg, report-type) and NIL NIL for disposition and language.
// File names (name, filename) are RFC 2231 and RFC 2047 decoded; every string goes out as
// ImapString writes it.
std::string ImapBodyStructure(const MimePart& part, bool extended);

}  // namespace fm
