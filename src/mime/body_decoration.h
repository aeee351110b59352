#pragma once
// Texts the server puts into the body of messages passing through: a domain's disclaimer
// or signature, a mailing list's footer. They go into the text a reader sees (each
// text/plain and text/html part that is not an attachment), never into attachments or
// attached messages, and never into signed content, whose signature would break. The
// rest of the message stays byte for byte as it came: boundaries, other parts, headers.

#include <string>

namespace fm {

struct BodyDecoration {
  std::string text_header;  // UTF-8 text put before the body of text/plain parts
  std::string text_footer;  // ... after
  std::string html_header;  // HTML put before the body of text/html parts (inside <body> when there is one)
  std::string html_footer;  // ... after (before </body> when there is one)
  bool Empty() const;
};

// Inserts the decoration into every text/plain and text/html part of `message` (a whole
// message: header, empty line, body; CR LF line ends) that is not an attachment
// (Content-Disposition attachment, or a part with a file name). Multiparts are walked
// down to kMaxMimeDepth levels; message/rfc822 parts (and the members of a
// multipart/digest, which are messages by default), multipart/signed and
// multipart/encrypted are not entered. A message without Content-Type is text/plain
// US-ASCII. Texts given with bare LF line ends get CR LF.
//
// Each part keeps its transfer encoding and, when it can, its charset (see
// text_part_decoration.h). A part that cannot take the texts is left as it is, and so is
// one whose header has no certain end (bare LF line ends) and one whose new text would
// hold a line starting like a boundary of a multipart around it. Returns false, leaving
// `message` untouched, when the decoration is empty, no part took it, or the message
// cannot be edited safely: a multipart without a usable boundary or without its closing
// boundary line, nesting past kMaxMimeDepth, more than kMaxMimeParts parts. Time is in
// proportion to the size of the message times its nesting depth.
bool DecorateBody(std::string& message, const BodyDecoration& decoration);

}  // namespace fm
