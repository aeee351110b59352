/*
 * Formats text for IMAP responses: ImapString quotes it when FitsQuoted accepts both the length
 * and every byte, and otherwise emits a literal. UnfoldedHeader strips CR and LF from a header
 * value found by GetHeader, so that a folded field can still pass FitsQuoted.
 */
#include "imap4/imap_strings.h"

#include "mime/header_fields.h"

namespace fm {
namespace {

// A quoted string may hold any 7-bit byte but CR, LF and NUL (RFC 3501 QUOTED-CHAR).
bool FitsQuoted(std::string_view text) {
  if (text.size() > kMaxImapQuoted) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte == '\r' || byte == '\n' || byte == '\0') return false;
  }
  return true;
}

}  // namespace

std::string ImapString(std::string_view text) {
  std::string out;
  if (FitsQuoted(text)) {
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  // The 24 spare bytes cover "{", "}", CR, LF and the decimal length, which has at most 20 digits
  // for a 64-bit count.
  out.reserve(text.size() + 24);
  out += '{';
  out += std::to_string(text.size());
  out += "}\r\n";
  out.append(text);
  return out;
}

std::string ImapNString(const std::optional<std::string>& text) { return text ? ImapString(*text) : "NIL"; }

std::string UnfoldHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::optional<std::string> UnfoldedHeader(std::string_view header, std::string_view name) {
  std::string value;
  if (!GetHeader(header, name, value)) return std::nullopt;
  return UnfoldHeaderValue(value);
}

}  // namespace fm
