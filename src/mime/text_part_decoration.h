#pragma once
// One text part taking the texts of a body decoration (body_decoration.h finds the
// parts): its body is decoded from its transfer encoding, brought to UTF-8 when the texts
// need it, given the texts, and encoded again, and its Content-Type charset and
// Content-Transfer-Encoding fields are changed to match. Nothing else of the part changes,
// so a reader sees what the sender wrote with the texts around it.

#include <optional>
#include <string>
#include <string_view>

namespace fm {

// The texts for one part: UTF-8, line ends already CR LF.
struct PartTexts {
  std::string_view header;
  std::string_view footer;
  // HTML texts for a text/html body: they go inside <body> ... </body> when the body has
  // those tags; plain texts go on lines of their own.
  bool html = false;
};

// The part whose header block is `header` (its empty line included) and whose body is
// `body` (up to the next boundary line, the line break in front of that line included),
// with the texts put in. nullopt when the part cannot take them and is to be left alone:
// a transfer encoding other than 7bit, 8bit, binary, quoted-printable and base64, base64
// that does not decode cleanly, or a charset that cannot be converted to UTF-8.
//
// A part labelled UTF-8, or US-ASCII (or not labelled) when the texts are ASCII, takes
// them as they are; any other body is converted to UTF-8 first and its label becomes
// charset=utf-8. The body is encoded again as it came, except that a 7bit or 8bit body
// that now holds 8-bit bytes becomes quoted-printable. A body whose last line has no line
// break (the end of a message) gets one after the texts.
std::optional<std::string> DecorateTextPart(std::string_view header, std::string_view body,
                                            const PartTexts& texts);

}  // namespace fm
