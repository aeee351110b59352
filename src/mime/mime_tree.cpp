#include "mime/mime_tree.h"

#include <algorithm>

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "mime/mime_structure.h"
#include "mime/part_fields.h"

namespace fm {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
// A part number component above this is no part of any message the tree can hold.
constexpr std::size_t kMaxPartNumberDigits = 9;

// Where the part in front of the boundary line at `line` ends: RFC 2046 gives the line
// break before a boundary line to the boundary, so a CR LF (or bare LF) there is dropped,
// but nothing at or before `floor`, the start of that part.
std::size_t EndBeforeBoundary(std::string_view text, std::size_t line, std::size_t floor) {
  std::size_t end = line;
  if (end > floor && text[end - 1] == '\n') --end;
  if (end > floor && text[end - 1] == '\r') --end;
  return end;
}

// Sets type and subtype from a Content-Type value; a value without a "type/subtype" pair
// leaves the defaults, as RFC 2045 section 5.2 asks. A comment or blank after the subtype
// is not part of it.
void ReadContentType(std::string_view value, MimePart& part) {
  value = value.substr(0, value.find(';'));
  std::size_t slash = value.find('/');
  if (slash == kNone) return;
  std::string_view type = TrimView(value.substr(0, slash));
  std::string_view subtype = TrimView(value.substr(slash + 1));
  subtype = subtype.substr(0, subtype.find_first_of(" \t\r\n("));
  if (type.empty() || subtype.empty()) return;
  part.type = ToLowerAscii(type);
  part.subtype = ToLowerAscii(subtype);
}

// Lines of a body: its line breaks, and one more for a last line without one.
std::size_t CountLines(std::string_view body) {
  std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  if (!body.empty() && body.back() != '\n') ++lines;
  return lines;
}

bool IsMultipart(const MimePart& part) { return part.type == "multipart" && !part.children.empty(); }

bool IsMessage(const MimePart& part) {
  return part.type == "message" && part.subtype == "rfc822" && part.children.size() == 1;
}

void MakePlainText(MimePart& part) {
  part.type = "text";
  part.subtype = "plain";
  part.children.clear();
}

class TreeParser {
 public:
  explicit TreeParser(std::string_view message) : message_(message) {}

  // Fills `part` from [begin, end): header, body and, for a composite type, its children.
  void Part(MimePart& part, std::size_t begin, std::size_t end, int depth, bool in_digest, PartKind kind) {
    ++parts_;
    std::size_t body = MimeBodyStart(message_, begin, end);
    if (body == kNone) body = end;
    part.header_offset = begin;
    part.header_length = body - begin;
    part.body_offset = body;
    part.body_length = end - body;
    if (in_digest) {
      part.type = "message";
      part.subtype = "rfc822";
    }
    std::string content_type;
    const std::string_view header = message_.substr(begin, body - begin);
    if (GetHeader(header, "Content-Type", content_type)) ReadContentType(content_type, part);
    part.fields = PartFields(header, kind);

    if (part.type == "multipart") {
      if (!Split(part, content_type, end, depth)) MakePlainText(part);
    } else if (part.type == "message" && part.subtype == "rfc822") {
      if (depth >= kMaxMimeDepth || parts_ >= kMaxMimeParts) {
        MakePlainText(part);
      } else {
        part.children.resize(1);
        Part(part.children.front(), body, end, depth + 1, false, PartKind::kMessage);
      }
    }
    if (part.type == "text" || IsMessage(part)) part.lines = CountLines(message_.substr(body, end - body));
  }

 private:
  // Adds the parts between the boundary lines of the multipart body [part.body_offset,
  // end) as children. False when the multipart cannot be taken apart: nesting too deep, no
  // usable boundary, no boundary line, or no part between the boundary lines.
  bool Split(MimePart& part, std::string_view content_type, std::size_t end, int depth) {
    std::string boundary;
    if (depth >= kMaxMimeDepth || !GetParam(content_type, "boundary", boundary) || boundary.empty())
      return false;
    boundary.resize(std::min(boundary.size(), kMaxMimeBoundary));
    // A line break cannot be part of a boundary line, so such a boundary never matches.
    if (boundary.find_first_of("\r\n") != std::string::npos) return false;
    std::string delimiter("--");
    delimiter.append(boundary);
    const bool digest = part.subtype == "digest";

    std::size_t part_start = kNone;
    for (std::size_t pos = part.body_offset; pos < end && parts_ < kMaxMimeParts;) {
      std::size_t next = MimeNextLine(message_, pos, end);
      MimeBoundaryLine kind = ClassifyBoundaryLine(message_.substr(pos, next - pos), delimiter);
      if (kind != MimeBoundaryLine::kNone) {
        if (part_start != kNone)
          Child(part, part_start, EndBeforeBoundary(message_, pos, part_start), depth, digest);
        if (kind == MimeBoundaryLine::kClose) return !part.children.empty();
        part_start = next;
      }
      pos = next;
    }
    // Never closed: the last part runs to the end of the enclosing body. A boundary line
    // with nothing after it adds no empty part.
    if (part_start != kNone && part_start < end && parts_ < kMaxMimeParts)
      Child(part, part_start, end, depth, digest);
    return !part.children.empty();
  }

  void Child(MimePart& parent, std::size_t begin, std::size_t end, int depth, bool in_digest) {
    if (parts_ >= kMaxMimeParts) return;
    parent.children.emplace_back();
    Part(parent.children.back(), begin, end, depth + 1, in_digest, PartKind::kPart);
  }

  std::string_view message_;
  std::size_t parts_ = 0;
};

// Reads one component of a part number at `at` (a number from 1 without leading zeros)
// and the dot after it, if any; 0 when there is none.
std::size_t ReadPartNumber(std::string_view number, std::size_t& at) {
  if (at >= number.size() || number[at] < '1' || number[at] > '9') return 0;
  std::size_t value = 0;
  std::size_t digits = 0;
  for (; at < number.size() && number[at] >= '0' && number[at] <= '9'; ++at) {
    if (++digits > kMaxPartNumberDigits) return 0;
    value = value * 10 + static_cast<std::size_t>(number[at] - '0');
  }
  if (at < number.size()) {
    if (number[at] != '.' || at + 1 == number.size()) return 0;
    ++at;
  }
  return value;
}

}  // namespace

MimePart ParseMimeTree(std::string_view message) {
  MimePart root;
  TreeParser(message).Part(root, 0, message.size(), 0, false, PartKind::kMessage);
  return root;
}

const MimePart* FindMimePart(const MimePart& root, std::string_view number) {
  if (number.empty()) return nullptr;
  const MimePart* current = nullptr;  // the part the components read so far name
  for (std::size_t at = 0; at < number.size();) {
    std::size_t index = ReadPartNumber(number, at);
    if (index == 0) return nullptr;
    // The message whose parts this component counts: the whole message at first, then the
    // one a message/rfc822 part encapsulates.
    const MimePart* message = current == nullptr    ? &root
                              : IsMessage(*current) ? &current->children.front()
                                                    : nullptr;
    const MimePart& parent = message != nullptr ? *message : *current;
    if (IsMultipart(parent)) {
      if (index > parent.children.size()) return nullptr;
      current = &parent.children[index - 1];
    } else if (message != nullptr && index == 1) {
      current = message;
    } else {
      return nullptr;
    }
  }
  return current;
}

}  // namespace fm
