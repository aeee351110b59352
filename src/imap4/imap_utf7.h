#pragma once
// Mailbox names on the wire are in the modified UTF-7 of RFC 3501 section 5.1.3; folder
// directories are named after the UTF-8 name, escaped (store/folder_names.h). These
// functions translate between the two, and refuse any wire name that does not decode
// cleanly, so two different wire spellings never reach the same folder by accident.

#include <optional>
#include <string>
#include <string_view>

namespace fm {

// Decodes modified UTF-7 into UTF-8: "&-" is "&", and every other run from "&" to "-" is
// base64 ("," for "/", no padding) of UTF-16BE. False, with `utf8` unspecified, for an
// unterminated run, a character that is not base64, an odd number of bytes, non-zero bits
// left over, an unpaired surrogate, a NUL, or a byte outside printable ASCII written as
// itself (RFC 3501 wants those encoded).
bool DecodeModifiedUtf7(std::string_view wire, std::string& utf8);

// Encodes UTF-8 as modified UTF-7. Printable ASCII listed in `kept` is written as itself
// ("&" always as "&-"); every run of other characters is written as one base64 run.
// Bytes that are not valid UTF-8 are each taken as the Latin-1 character of that value.
std::string EncodeModifiedUtf7(std::string_view utf8, std::string_view kept);

// The folder directory name for a mailbox name argument as the client sent it (quoted or
// not); nullopt when it is not valid modified UTF-7 or holds a NUL, CR or LF. Whether the
// directory name is an acceptable folder (no "/", "..", length) is left to the store,
// which checks every name that reaches it anyway (IsValidMbxName, store/mbx.h).
std::optional<std::string> FolderFromWireName(std::string_view argument);

// The mailbox name clients see for a folder directory name.
std::string WireNameOfFolder(std::string_view directory_name);

}  // namespace fm
