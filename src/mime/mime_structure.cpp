#include "mime/mime_structure.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/text_util.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

constexpr std::string_view kFieldPrefix = "X-Mime-Parser: ";
constexpr std::string_view kAlternativeKey = ";alternative=\"";
constexpr std::string_view kFlagsKey = "\";flags=\"";
constexpr std::string_view kValueEnd = "\";";
constexpr std::size_t kFlagDigits = 5;

// The start of the first line after the one at `from` that begins with `delimiter` (which
// starts with "-"), or npos. The search goes from one "-" to the next: base64 and most text
// hold few, so it runs at the speed of memchr rather than line by line.
std::size_t NextDelimiterLine(std::string_view range, std::size_t from, std::string_view delimiter) {
  for (std::size_t at = range.find(delimiter.front(), from + 1); at != std::string_view::npos;
       at = range.find(delimiter.front(), at + 1)) {
    if (range[at - 1] == '\n' && range.substr(at).starts_with(delimiter)) return at;
  }
  return std::string_view::npos;
}

class StructureParser {
 public:
  StructureParser(std::string_view message, MimeStructure& out) : message_(message), out_(out) {}

  void Part(std::size_t begin, std::size_t end, int depth) {
    if (out_.leaves.size() >= kMaxMimeParts) return;
    std::size_t body = MimeBodyStart(message_, begin, end);
    std::string delimiter;
    if (body == std::string_view::npos || depth >= kMaxMimeDepth ||
        !MultipartDelimiter(message_.substr(begin, body - begin), delimiter) ||
        !Split(body, end, depth, delimiter))
      Leaf(begin, end);
  }

 private:
  // The delimiter ("--" + boundary) when the header declares a multipart with a usable
  // boundary; marks the structure as alternative when it is one.
  bool MultipartDelimiter(std::string_view header, std::string& delimiter) {
    std::string type;
    if (!GetHeader(header, "Content-Type", type) || !StartsWithIgnoreCase(type, "multipart")) return false;
    std::string boundary;
    if (!GetParam(type, "boundary", boundary) || boundary.empty()) return false;
    boundary.resize(std::min(boundary.size(), kMaxMimeBoundary));
    // A line break cannot be part of a boundary line, so such a boundary never matches.
    if (boundary.find_first_of("\r\n") != std::string::npos) return false;
    if (StartsWithIgnoreCase(type, "multipart/alternative")) out_.alternative = true;
    delimiter = "--" + boundary;
    return true;
  }

  // Hands each part between boundary lines of [body, end) to Part. False when no boundary
  // line was found, so the caller keeps the whole multipart as one leaf.
  bool Split(std::size_t body, std::size_t end, int depth, std::string_view delimiter) {
    bool found = false;
    std::size_t part_start = std::string_view::npos;
    // Only a line that starts with the delimiter can be a boundary line, so the search
    // jumps from one such line to the next instead of classifying every line of what may
    // be megabytes of base64.
    const std::string_view range = message_.substr(0, end);
    for (std::size_t pos = body; pos < end && out_.leaves.size() < kMaxMimeParts;) {
      if (!range.substr(pos).starts_with(delimiter)) {
        pos = NextDelimiterLine(range, pos, delimiter);
        if (pos == std::string_view::npos) break;
      }
      std::size_t next = MimeNextLine(message_, pos, end);
      MimeBoundaryLine kind = ClassifyBoundaryLine(message_.substr(pos, next - pos), delimiter);
      if (kind != MimeBoundaryLine::kNone) {
        found = true;
        if (part_start != std::string_view::npos) Part(part_start, pos, depth + 1);
        part_start = kind == MimeBoundaryLine::kClose ? std::string_view::npos : next;
        if (kind == MimeBoundaryLine::kClose) return true;
      }
      pos = next;
    }
    // Never closed: the last part runs to the end of the range. A trailing boundary line
    // with nothing after it adds no empty part.
    if (part_start != std::string_view::npos && part_start < end) Part(part_start, end, depth + 1);
    return found;
  }

  void Leaf(std::size_t begin, std::size_t end) {
    if (out_.leaves.size() < kMaxMimeParts) out_.leaves.push_back({begin, end - begin});
  }

  std::string_view message_;
  MimeStructure& out_;
};

void AppendNumber(std::string& out, std::size_t number) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// Reads a number of 1 to kMaxStoredNumberDigits digits at the front of `text`.
bool TakeNumber(std::string_view& text, std::size_t& number) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > kMaxStoredNumberDigits) return false;
  std::from_chars(text.data(), text.data() + digits, number);
  text.remove_prefix(digits);
  return true;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

std::size_t MimeNextLine(std::string_view text, std::size_t pos, std::size_t end) {
  const std::size_t newline = text.substr(0, end).find('\n', pos);
  return newline == std::string_view::npos ? end : newline + 1;
}

std::size_t MimeBodyStart(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::size_t pos = begin; pos < end;) {
    const std::size_t next = MimeNextLine(text, pos, end);
    const std::string_view line = text.substr(pos, next - pos);
    if (line == "\n" || line == "\r\n") return next;
    pos = next;
  }
  return std::string_view::npos;
}

MimeStructure ParseMimeStructure(std::string_view message) {
  MimeStructure structure;
  StructureParser(message, structure).Part(0, message.size(), 0);
  // A multipart whose boundary lines enclose no part at all ("--b--" alone) yields no
  // leaf; the stored line needs one, so the whole message stands in.
  if (structure.leaves.empty()) structure.leaves.push_back({0, message.size()});
  return structure;
}

std::string MimeParserLine(const MimeStructure& structure, int flags) {
  flags = std::clamp(flags, 0, kMaxStoredFlags);
  std::string line(kFieldPrefix);
  for (const MimeLeaf& leaf : structure.leaves) {
    AppendNumber(line, leaf.offset);
    line += ':';
    AppendNumber(line, leaf.length);
    line += ' ';
  }
  line += kAlternativeKey;
  line += structure.alternative ? '1' : '0';
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05d", flags);
  line += kFlagsKey;
  line += digits;
  line += kValueEnd;
  line += "\r\n";
  return line;
}

void ShiftMimeStructure(MimeStructure& structure, std::ptrdiff_t delta) {
  auto shifted = [delta](std::size_t value) -> std::size_t {
    if (delta >= 0) return value + static_cast<std::size_t>(delta);
    std::size_t shrink = static_cast<std::size_t>(-delta);
    return value > shrink ? value - shrink : 0;
  };
  for (MimeLeaf& leaf : structure.leaves) {
    if (leaf.offset == 0)
      leaf.length = shifted(leaf.length);
    else
      leaf.offset = shifted(leaf.offset);
  }
}

bool ParseMimeParserValue(std::string_view value, MimeStructure& out, int& flags) {
  std::string_view text = TrimView(value, " \t\r\n");
  MimeStructure parsed;
  while (!text.empty() && text.front() != ';') {
    MimeLeaf leaf;
    if (parsed.leaves.size() >= kMaxMimeParts || !TakeNumber(text, leaf.offset) || !TakeLiteral(text, ":") ||
        !TakeNumber(text, leaf.length) || !TakeLiteral(text, " "))
      return false;
    parsed.leaves.push_back(leaf);
  }
  if (parsed.leaves.empty() || !TakeLiteral(text, kAlternativeKey) || text.empty()) return false;
  if (text.front() != '0' && text.front() != '1') return false;
  parsed.alternative = text.front() == '1';
  text.remove_prefix(1);
  if (!TakeLiteral(text, kFlagsKey) || text.size() != kFlagDigits + kValueEnd.size()) return false;
  int read_flags = 0;
  for (std::size_t i = 0; i < kFlagDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    read_flags = read_flags * 10 + (text[i] - '0');
  }
  if (text.substr(kFlagDigits) != kValueEnd) return false;
  out = std::move(parsed);
  flags = read_flags;
  return true;
}

MimeBoundaryLine ClassifyBoundaryLine(std::string_view line, std::string_view delimiter) {
  if (!line.starts_with(delimiter)) return MimeBoundaryLine::kNone;
  std::string_view rest = line.substr(delimiter.size());
  const bool close = rest.starts_with("--");
  if (close) rest.remove_prefix(2);
  if (!TrimView(rest, " \t\r\n").empty()) return MimeBoundaryLine::kNone;
  return close ? MimeBoundaryLine::kClose : MimeBoundaryLine::kPart;
}

}  // namespace fm
