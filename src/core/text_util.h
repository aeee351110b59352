#pragma once
// Small text helpers shared by every parser: trimming with explicit character sets,
// ASCII case folding (mail protocols compare keywords without regard to ASCII case only),
// and the lenient integer reading that settings and protocol arguments use.

#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

// Spaces, CR, LF and tabs: what settings and list rows are trimmed of.
inline constexpr std::string_view kBlanks = " \r\n\t";

std::string_view TrimView(std::string_view text, std::string_view chars = kBlanks);
std::string Trim(std::string_view text, std::string_view chars = kBlanks);
std::string_view TrimRightView(std::string_view text, std::string_view chars = kBlanks);

inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ToLowerAscii(std::string_view text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
// Position of the first occurrence of `needle` at or after `from`, compared without
// regard to case, or npos.
std::size_t FindIgnoreCase(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Replaces every occurrence of `from` (not empty) in `text` with `to`, left to right; text
// put in by a replacement is not searched again. Fills the "{$name}" fields of templates.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);
// `text` with &, <, > and " written as HTML entities, for values put into HTML.
std::string EscapeHtml(std::string_view text);

// Reads a leading decimal integer the way C's atoi does (leading blanks, an optional
// sign, then digits; anything else ends it), but clamps instead of overflowing. Text
// without leading digits gives 0.
int32_t LeadingInt(std::string_view text);

// Case-insensitive hash and equality for unordered containers keyed by ASCII text;
// transparent, so a std::string_view can be looked up without building a std::string.
struct CaseInsensitiveHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept;
};
struct CaseInsensitiveEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return EqualsIgnoreCase(a, b); }
};

}  // namespace fm
