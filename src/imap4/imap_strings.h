#pragma once
// Text as IMAP4rev1 (RFC 3501 section 4.3) carries it in responses: a quoted string when
// that is safe, a literal otherwise. FETCH answers are built from header text of any
// origin, so every string a response takes from a message goes through here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

// Longest text sent as a quoted string; longer text goes as a literal, which the client
// reads by its byte count instead of scanning for the closing quote.
inline constexpr std::size_t kMaxImapQuoted = 1023;

// `text` as an IMAP string: "..." with '"' and '\' escaped by a backslash when it holds
// only 7-bit bytes other than CR, LF and NUL and is at most kMaxImapQuoted bytes long;
// otherwise the literal "{n}" CR LF followed by the bytes as they are.
std::string ImapString(std::string_view text);

// NIL when `text` is absent, else ImapString(*text).
std::string ImapNString(const std::optional<std::string>& text);

// A header value with the CR and LF bytes that folding left in it removed (RFC 5322
// unfolding), so that a folded Subject still goes out as a quoted string.
std::string UnfoldHeaderValue(std::string_view value);

// The unfolded value of the first field `name` of `header` (see GetHeader); nullopt when
// there is no such field.
std::optional<std::string> UnfoldedHeader(std::string_view header, std::string_view name);

}  // namespace fm
