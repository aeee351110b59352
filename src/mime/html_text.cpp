/*
 * Turns HTML into plain text in one left-to-right scan. HtmlToText copies ordinary characters and
 * passes each "<...>" to TagEndsLine, which decides whether it becomes CR LF. Each "&" goes to
 * Entity, which tries a short table of named entities and then NumericEntity; AppendUtf8 writes
 * the resulting code point as UTF-8. Nothing is shared between calls.
 */
#include "mime/html_text.h"

#include <cstdint>

#include "core/text_util.h"

namespace fm {

namespace {

// Longest entity looked at, "&#x10FFFF;" included; longer runs are not entities.
constexpr std::size_t kMaxEntity = 10;
// This is the highest Unicode code point; a larger numeric entity is not decoded.
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when the tag text (what follows "<") starts with `name` as a whole tag name, so
// that "<tr" does not catch "<track" and "</p" does not catch "</pre".
bool TagIs(std::string_view tag, std::string_view name) {
  // The tag text includes attributes and slashes, so "br/" and "br class=x" still match "br",
  // because "/" and " " are not name characters.
  return StartsWithIgnoreCase(tag, name) && (tag.size() == name.size() || !IsNameChar(tag[name.size()]));
}

bool TagEndsLine(std::string_view tag) {
  return TagIs(tag, "br") || TagIs(tag, "/div") || TagIs(tag, "/p") || TagIs(tag, "/tr") || TagIs(tag, "tr");
}

// Its only caller passes non-surrogate code points no higher than kMaxCodePoint. For example, 233
// (0xE9) becomes the two bytes 0xC3 0xA9.
void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Decodes the numeric entity body after "&#" ("65" or "x41"); false when malformed.
bool NumericEntity(std::string_view body, std::string& out) {
  bool hex = !body.empty() && (body[0] == 'x' || body[0] == 'X');
  if (hex) body.remove_prefix(1);
  if (body.empty()) return false;
  uint32_t code = 0;
  for (char c : body) {
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    // Checking after every digit keeps code at most 0x10FFFF before the next multiply, so it
    // cannot overflow uint32_t however many digits follow.
    code = code * (hex ? 16 : 10) + digit;
    if (code > kMaxCodePoint) return false;
  }
  // NUL and the UTF-16 surrogate range are refused, so the "&" text is kept as written.
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
  AppendUtf8(code, out);
  return true;
}

// Decodes the entity at html[pos] == '&'; returns the bytes consumed, 0 when it is not one.
std::size_t Entity(std::string_view html, std::size_t pos, std::string& out) {
  // Only a ";" within the first kMaxEntity+1 bytes from the "&" counts, and semicolon is relative
  // to pos. For "&amp;" it is 4, body is "amp" and 5 bytes are consumed.
  std::size_t semicolon = html.substr(pos, kMaxEntity + 1).find(';');
  if (semicolon == std::string_view::npos) return 0;
  std::string_view body = html.substr(pos + 1, semicolon - 1);
  struct Named {
    std::string_view name;
    char value;
  };
  static constexpr Named kNamed[] = {{"nbsp", ' '}, {"amp", '&'}, {"lt", '<'},
                                     {"gt", '>'},   {"quot", '"'}, {"apos", '\''}};
  for (const Named& named : kNamed) {
    // Names compare without regard to case, so "&AMP;" is decoded too.
    if (EqualsIgnoreCase(body, named.name)) {
      out.push_back(named.value);
      return semicolon + 1;
    }
  }
  if (!body.empty() && body[0] == '#' && NumericEntity(body.substr(1), out)) return semicolon + 1;
  return 0;
}

}  // namespace

std::string HtmlToText(std::string_view html) {
  std::size_t pos = FindIgnoreCase(html, "<body");
  if (pos == std::string_view::npos) pos = 0;
  std::string out;
  // Each step writes no more bytes than it consumes (for example "<br>" becomes 2 bytes and
  // "&#128;" becomes 2), so this reserve is always enough.
  out.reserve(html.size() - pos);
  while (pos < html.size()) {
    char c = html[pos];
    if (c == '<') {
      std::size_t close = html.find('>', pos + 1);
      // An unclosed "<" drops everything after it.
      if (close == std::string_view::npos) break;
      if (TagEndsLine(html.substr(pos + 1, close - pos - 1))) out.append("\r\n");
      pos = close + 1;
    } else if (c == '&') {
      std::size_t used = Entity(html, pos, out);
      // A "&" that starts no known entity is copied and reading resumes right after it, so "&foo;"
      // is kept whole.
      if (used == 0) {
        out.push_back('&');
        used = 1;
      }
      pos += used;
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  return out;
}

}  // namespace fm
