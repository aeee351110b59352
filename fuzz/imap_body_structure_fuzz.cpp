// FETCH BODYSTRUCTURE, BODY[section] and ENVELOPE read whatever a sender put into a
// message, every time a client asks. The tree must keep every range inside the message
// and inside its parent, and the text sent to the client must stay well-formed: balanced
// parentheses outside quoted strings and literals, every string and literal complete.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imap4/imap_body_structure.h"
#include "imap4/imap_envelope.h"
#include "mime/mime_tree.h"
#include "mime/mime_structure.h"

namespace {

bool Within(std::size_t offset, std::size_t length, std::size_t begin, std::size_t end) {
  return offset >= begin && offset <= end && length <= end - offset;
}

std::size_t CheckPart(const fm::MimePart& part, std::size_t begin, std::size_t end, int depth) {
  if (depth > fm::kMaxMimeDepth + 1) std::abort();
  if (!Within(part.header_offset, part.header_length, begin, end)) std::abort();
  if (!Within(part.body_offset, part.body_length, begin, end)) std::abort();
  if (part.header_offset + part.header_length != part.body_offset) std::abort();
  std::size_t parts = 1;
  const std::size_t body_end = part.body_offset + part.body_length;
  std::size_t previous_end = part.body_offset;
  for (const fm::MimePart& child : part.children) {
    if (child.header_offset < previous_end) std::abort();  // children in order, never overlapping
    parts += CheckPart(child, part.body_offset, body_end, depth + 1);
    previous_end = child.body_offset + child.body_length;
  }
  const bool message = part.type == "message" && part.subtype == "rfc822";
  if ((part.type == "multipart" && part.children.empty()) || (message && part.children.size() != 1) ||
      (!message && part.type != "multipart" && !part.children.empty()))
    std::abort();
  return parts;
}

// Whether `text` is one parenthesised list whose parentheses balance once quoted strings
// ("..." with backslash escapes) and literals ({n} CR LF and n bytes) are skipped.
bool WellFormed(std::string_view text) {
  if (text.empty() || text.front() != '(' || text.back() != ')') return false;
  long depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\') ++at;
      if (at >= text.size()) return false;
    } else if (c == '{') {
      std::size_t size = 0;
      std::size_t digits = 0;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
        if (digits > 15) return false;
        size = size * 10 + static_cast<std::size_t>(text[at] - '0');
      }
      if (digits == 0 || text.substr(at, 3) != "}\r\n") return false;
      at += 2;
      if (size > text.size() - at - 1) return false;
      at += size;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
      if (depth == 0 && at + 1 != text.size()) return false;
    }
  }
  return depth == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const fm::MimePart root = fm::ParseMimeTree(message);
  if (root.header_offset != 0 || root.body_offset + root.body_length != size) std::abort();
  if (CheckPart(root, 0, size, 0) > fm::kMaxMimeParts) std::abort();

  for (bool extended : {false, true})
    if (!WellFormed(fm::ImapBodyStructure(root, extended))) std::abort();
  if (!WellFormed(fm::ImapEnvelope(message.substr(root.header_offset, root.header_length)))) std::abort();
  // The envelope from the kept fields is the envelope from the whole header.
  if (fm::ImapEnvelope(root.fields) != fm::ImapEnvelope(message.substr(root.header_offset, root.header_length)))
    std::abort();

  for (std::string_view number : {"1", "2", "1.1", "2.1", "3.1.2", "1.2.3.4.5.6.7.8.9", "", "0", "a", "1."}) {
    const fm::MimePart* part = fm::FindMimePart(root, number);
    if (part == nullptr) continue;
    if (number.empty() || number == "0" || number == "a" || number == "1.") std::abort();
    if (!WellFormed(fm::ImapBodyStructure(*part, true))) std::abort();
  }
  return 0;
}
