#pragma once
// Charset names as they appear in MIME headers, their code page numbers, and conversion
// between those charsets and UTF-8, which is what the server works in internally.

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

struct CharsetEntry {
  std::string_view name;
  int code_page;
};

// Number of rows in the charset table; other stored data refer to the code pages by number.
inline constexpr std::size_t kCharsetCount = 48;

// The table in lookup order: the first row whose name matches wins.
const CharsetEntry* CharsetTable();

// Code page of a charset name compared without regard to ASCII case, first match in
// table order; 0 for a name the table lacks (callers then use UTF-8).
int CodePageOf(std::string_view charset);

// Longest input either conversion accepts; longer input is refused (copied or emptied).
inline constexpr std::size_t kMaxConvertInput = 64u * 1024 * 1024;

// Converts `bytes` in `charset` to UTF-8 into `out`. The charset is looked up in the table
// first; a name the table lacks is tried as a platform charset name (so "us-ascii" works).
// Invalid or cut-off input sequences become U+FFFD. Returns true when the charset could
// be converted; otherwise `out` gets the bytes unchanged and the result is false.
bool ConvertToUtf8(std::string_view bytes, std::string_view charset, std::string& out);

// Converts UTF-8 text to `charset` into `out`. Characters the charset cannot hold and
// invalid UTF-8 become "?". Returns false, `out` emptied, when the charset is unknown
// or the platform cannot produce it.
bool ConvertFromUtf8(std::string_view utf8, std::string_view charset, std::string& out);

}  // namespace fm
