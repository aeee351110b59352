#pragma once
// The escaping that turns mailbox folder names (and other user-chosen names) into safe
// file names: every byte that is not an ASCII letter or digit is written as "%" and two
// lower-case hex digits, so names from any client in any charset map to portable file
// names and back without loss.

#include <string>
#include <string_view>

namespace fm {

// Escapes `text`; the characters listed in `extra` are kept as they are too. When `extra`
// contains "%" it is ignored altogether: keeping "%" unescaped would make the result
// impossible to read back.
std::string EscapeName(std::string_view text, std::string_view extra);

// The inverse of EscapeName: "%" and two hex digits (either case) become that byte; a "%"
// not followed by two hex digits is kept as written.
std::string UnescapeName(std::string_view text);

}  // namespace fm
