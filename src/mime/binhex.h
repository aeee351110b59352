#pragma once
// BinHex 4.0, the format Macintosh mail programs wrapped files in (".hqx", ".bhx"): a
// colon, the file's bytes run-length packed and written with a 64-character alphabet, and
// a closing colon. The packed stream starts with the file's header: a length byte, the
// file's name, then type, creator, flags and the fork lengths. Only the name is read
// here: the attachment check needs to know what a sender put inside.
//
// Thread-safety: pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

namespace fm {

// The longest name a BinHex header can hold (its length is one byte, at most 63 by the
// format).
inline constexpr std::size_t kMaxBinHexName = 63;

// The file name in the BinHex header of `text`, or nullopt when `text` holds no readable
// header. The data starts at the first line that begins with ":" (the lines before it,
// "(This file must be converted ...)" and the like, are not data); blanks and line ends
// inside it are skipped, a character outside the alphabet or the closing ":" ends
// it. Decoding stops as soon as the name is read, so the work is bounded by the header,
// not by the size of the file. The header's checksum is not required: a name is worth
// checking even in a damaged header, since some unpackers still open it.
std::optional<std::string> BinHexName(std::string_view text);

}  // namespace fm
