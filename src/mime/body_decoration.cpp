#include "mime/body_decoration.h"

#include <optional>
#include <string_view>
#include <vector>

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "mime/mime_structure.h"
#include "mime/stored_header.h"
#include "mime/text_part_decoration.h"

namespace fm {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Every LF of a configured text gets its CR, as the lines of the message have.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Offset of the body of `part` (header, empty line, body), or npos when the end of its
// header is not certain. Only a CR LF header is taken: where bare LF line ends are about,
// an empty line may come before the first CR LF CR LF, which is all HeaderBlockSize finds.
std::size_t BodyOffset(std::string_view part) {
  if (part.starts_with("\r\n")) return 2;  // a part without header fields
  if (part.starts_with('\n')) return npos;
  const std::size_t size = HeaderBlockSize(part);
  const std::string_view block = part.substr(0, size);
  if (!block.ends_with("\r\n\r\n") || block.find("\n\n") != npos || block.find("\n\r\n") != size - 3) return npos;
  return size;
}

// The media type of a structured field value ("text/plain" of "Text/Plain; charset=x").
std::string MediaType(std::string_view value) { return ToLowerAscii(TrimView(value.substr(0, value.find(';')))); }

// An attachment by its disposition, or by the file name it carries.
bool IsAttachment(std::string_view header, std::string_view type) {
  const std::string disposition = HeaderValue(header, "Content-Disposition");
  std::string name;
  return MediaType(disposition) == "attachment" || GetParam(disposition, "filename", name) ||
         GetParam(type, "name", name);
}

// The bytes [offset, offset + length) of the message replaced by `text`.
struct Edit {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string text;
};

// Walks the MIME tree and works out the decorated text parts, touching nothing until the
// whole walk has succeeded.
class Decorator {
 public:
  Decorator(std::string_view message, const BodyDecoration& decoration)
      : message_(message),
        text_header_(WithCrLf(decoration.text_header)),
        text_footer_(WithCrLf(decoration.text_footer)),
        html_header_(WithCrLf(decoration.html_header)),
        html_footer_(WithCrLf(decoration.html_footer)) {}

  // The part [begin, end) of the message; false when the message cannot be edited safely.
  bool Part(std::size_t begin, std::size_t end, bool digest_member) {
    if (++parts_ > kMaxMimeParts) return false;
    const std::string_view part = message_.substr(begin, end - begin);
    const std::size_t body = BodyOffset(part);
    if (body == npos) return true;  // left alone: no body that is certain
    const std::string_view header = part.substr(0, body);
    std::string type;
    const bool typed = GetHeader(header, "Content-Type", type);
    const std::string media = typed ? MediaType(type) : digest_member ? "message/rfc822" : "text/plain";
    // Changing signed content breaks its signature; encrypted content has no text to change.
    if (media == "multipart/signed" || media == "multipart/encrypted") return true;
    if (media.starts_with("multipart/")) return Multipart(media, type, begin + body, end);
    if ((media == "text/plain" || media == "text/html") && !IsAttachment(header, type))
      TextPart(begin, end, body, media == "text/html");
    return true;
  }

  bool HasEdits() const { return !edits_.empty(); }

  // The message with the edits made; the bytes between them are copied as they are.
  std::string Edited() const {
    std::size_t size = message_.size();
    for (const Edit& edit : edits_) size += edit.text.size();
    std::string out;
    out.reserve(size);
    std::size_t copied = 0;
    for (const Edit& edit : edits_) {
      out.append(message_.substr(copied, edit.offset - copied));
      out.append(edit.text);
      copied = edit.offset + edit.length;
    }
    out.append(message_.substr(copied));
    return out;
  }

 private:
  bool Multipart(std::string_view media, std::string_view type, std::size_t body, std::size_t end) {
    std::string boundary;
    if (delimiters_.size() >= static_cast<std::size_t>(kMaxMimeDepth) || !GetParam(type, "boundary", boundary) ||
        boundary.empty() || boundary.size() > kMaxMimeBoundary || boundary.find_first_of("\r\n") != npos)
      return false;
    std::string delimiter("--");
    delimiter += boundary;
    delimiters_.push_back(delimiter);
    const bool ok = Parts(body, end, delimiter, media == "multipart/digest");
    delimiters_.pop_back();
    return ok;
  }

  // The parts between the boundary lines of [body, end). False when the closing line
  // never comes, as where the last part ends is then a guess.
  bool Parts(std::size_t body, std::size_t end, std::string_view delimiter, bool digest) {
    const std::string_view range = message_.substr(0, end);
    std::size_t part_start = npos;
    for (std::size_t line = body; line < end;) {
      const std::size_t newline = range.find('\n', line);
      const std::size_t next = newline == npos ? end : newline + 1;
      const MimeBoundaryLine kind = ClassifyBoundaryLine(range.substr(line, next - line), delimiter);
      if (kind != MimeBoundaryLine::kNone) {
        if (part_start != npos && !Part(part_start, line, digest)) return false;
        if (kind == MimeBoundaryLine::kClose) return true;
        part_start = next;
      }
      line = next;
    }
    return false;
  }

  void TextPart(std::size_t begin, std::size_t end, std::size_t body, bool html) {
    const PartTexts texts{html ? html_header_ : text_header_, html ? html_footer_ : text_footer_, html};
    if (texts.header.empty() && texts.footer.empty()) return;
    const std::string_view part = message_.substr(begin, end - begin);
    std::optional<std::string> decorated = DecorateTextPart(part.substr(0, body), part.substr(body), texts);
    if (decorated && !HoldsDelimiter(*decorated)) edits_.push_back({begin, end - begin, std::move(*decorated)});
  }

  // Whether a line of `text` starts with the delimiter of a multipart around it: readers
  // that match boundaries by their start alone would end the part there.
  bool HoldsDelimiter(std::string_view text) const {
    for (std::size_t line = 0; line < text.size();) {
      const std::size_t newline = text.find('\n', line);
      const std::string_view rest = text.substr(line);
      if (rest.starts_with("--"))
        for (const std::string& delimiter : delimiters_)
          if (rest.starts_with(delimiter)) return true;
      line = newline == npos ? text.size() : newline + 1;
    }
    return false;
  }

  std::string_view message_;
  std::string text_header_;
  std::string text_footer_;
  std::string html_header_;
  std::string html_footer_;
  std::vector<std::string> delimiters_;  // of the multiparts around the current part, outermost first
  std::size_t parts_ = 0;
  std::vector<Edit> edits_;
};

}  // namespace

bool BodyDecoration::Empty() const {
  return text_header.empty() && text_footer.empty() && html_header.empty() && html_footer.empty();
}

bool DecorateBody(std::string& message, const BodyDecoration& decoration) {
  if (decoration.Empty()) return false;
  Decorator decorator(message, decoration);
  if (!decorator.Part(0, message.size(), false) || !decorator.HasEdits()) return false;
  message = decorator.Edited();
  return true;
}

}  // namespace fm
