#include "mime/text_part_decoration.h"

#include <algorithm>
#include <utility>

#include "core/text_util.h"
#include "mime/charsets.h"
#include "mime/header_fields.h"
#include "mime/mime_codecs.h"

namespace fm {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kUtf8Charset = "charset=utf-8";

enum class Encoding { k7bit, k8bit, kBinary, kQuotedPrintable, kBase64 };

constexpr std::pair<std::string_view, Encoding> kEncodings[] = {
    {"7bit", Encoding::k7bit},
    {"8bit", Encoding::k8bit},
    {"binary", Encoding::kBinary},
    {"quoted-printable", Encoding::kQuotedPrintable},
    {"base64", Encoding::kBase64},
};

// The part's transfer encoding, 7bit when it names none. False for one that could not be
// written back the same way (uuencode, private x- names).
bool ReadEncoding(std::string_view header, Encoding& encoding) {
  std::string name;
  if (!GetHeader(header, "Content-Transfer-Encoding", name)) {
    encoding = Encoding::k7bit;
    return true;
  }
  for (const auto& [known, value] : kEncodings) {
    if (EqualsIgnoreCase(name, known)) {
      encoding = value;
      return true;
    }
  }
  return false;
}

// False for base64 that is not clean: what it decodes to is a guess, and encoding the
// guess again would pass it off as the sender's text.
bool Decode(std::string_view text, Encoding encoding, std::string& out) {
  if (encoding == Encoding::kBase64) return DecodeBase64(text, out);
  out = encoding == Encoding::kQuotedPrintable ? DecodeQuotedPrintable(text) : std::string(text);
  return true;
}

std::string Encode(std::string_view text, Encoding encoding) {
  if (encoding == Encoding::kBase64) return EncodeBase64(text);
  if (encoding == Encoding::kQuotedPrintable) return EncodeQuotedPrintable(text);
  return std::string(text);
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The line break that ends the body. It stands in front of the next boundary line (or
// ends the message), so it stays outside what is decoded and encoded again. Empty for a
// message whose last line has none.
std::string_view TrailingBreak(std::string_view body) {
  if (body.ends_with(kCrLf)) return kCrLf;
  if (body.ends_with('\n')) return "\n";
  return {};
}

bool EndsWithBreak(std::string_view text) { return text.ends_with('\n'); }

// Plain texts stand on lines of their own: the footer starts a new line after the body
// (and ends its own when the body ended its last one), the header ends its line.
void InsertPlain(std::string& text, const PartTexts& texts) {
  if (!texts.footer.empty()) {
    const bool body_ended_line = EndsWithBreak(text);
    if (!text.empty() && !body_ended_line) text += kCrLf;
    text += texts.footer;
    if (body_ended_line && !EndsWithBreak(texts.footer)) text += kCrLf;
  }
  if (!texts.header.empty()) {
    std::string header(texts.header);
    if (!text.empty() && !EndsWithBreak(header)) header += kCrLf;
    text.insert(0, header);
  }
}

bool EndsTagName(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Offset of the first tag opening `open` ("<body", "</body") at or after `from`, case
// ignored; "<bodyx" is another tag. npos when there is none.
std::size_t FindTag(std::string_view html, std::string_view open, std::size_t from) {
  while (from < html.size()) {
    std::size_t found = FindIgnoreCase(html.substr(from), open);
    if (found == npos) return npos;
    found += from;
    const std::size_t after = found + open.size();
    if (after < html.size() && EndsTagName(html[after])) return found;
    from = found + 1;
  }
  return npos;
}

// Just after the <body ...> tag, else the very start.
std::size_t HtmlHeaderPosition(std::string_view html) {
  const std::size_t tag = FindTag(html, "<body", 0);
  if (tag == npos) return 0;
  const std::size_t close = html.find('>', tag);
  return close == npos ? 0 : close + 1;
}

// In front of the last </body> tag at or after `from` (a quoted message may carry an
// earlier one), else the very end.
std::size_t HtmlFooterPosition(std::string_view html, std::size_t from) {
  std::size_t position = html.size();
  for (std::size_t tag = FindTag(html, "</body", from); tag != npos; tag = FindTag(html, "</body", tag + 1))
    position = tag;
  return position;
}

void InsertHtml(std::string& html, const PartTexts& texts) {
  const std::size_t header_at = HtmlHeaderPosition(html);
  html.insert(header_at, texts.header);
  html.insert(HtmlFooterPosition(html, header_at + texts.header.size()), texts.footer);
}

// Whether the body has to become UTF-8 to take the texts: not when it is UTF-8 already,
// nor when it is ASCII and so are the texts.
bool NeedsUtf8(std::string_view charset, const PartTexts& texts) {
  if (EqualsIgnoreCase(charset, "utf-8")) return false;
  const bool ascii_body = charset.empty() || EqualsIgnoreCase(charset, "us-ascii");
  return !ascii_body || !IsAscii(texts.header) || !IsAscii(texts.footer);
}

// End of the parameter starting at `pos` of a structured field value: its ";" or the end
// of the value. Split the way GetParam splits, so that the parameter rewritten is the one
// readers find: a value that starts with a quote runs to the closing quote, ";" and all.
std::size_t ParamEnd(std::string_view value, std::size_t pos) {
  std::size_t at = value.find_first_of("=;", pos);
  if (at == npos) return value.size();
  if (value[at] == ';') return at;
  at = value.find_first_not_of(" \t\r\n", at + 1);
  if (at != npos && value[at] == '"') {
    for (++at; at < value.size() && value[at] != '"'; ++at)
      if (value[at] == '\\') ++at;
  }
  at = at < value.size() ? value.find(';', at) : npos;
  return at == npos ? value.size() : at;
}

bool IsCharsetParam(std::string_view param) {
  const std::size_t equals = param.find('=');
  if (equals == npos) return false;
  const std::string_view name = TrimView(param.substr(0, equals));
  return EqualsIgnoreCase(name, "charset") || StartsWithIgnoreCase(name, "charset*");
}

// The Content-Type value `type` labelled charset=utf-8. The first charset parameter (RFC
// 2231 forms included) is replaced where it stands and any further one is dropped, since
// GetParam would prefer an extended form left behind; a type without one gets it at the
// end. Other parameters (format=flowed matters) stay as they are; empty ones go.
std::string WithUtf8Charset(std::string_view type) {
  std::size_t end = ParamEnd(type, 0);
  std::string out(type.substr(0, end));
  bool labelled = false;
  while (end < type.size()) {
    const std::size_t start = end + 1;
    end = ParamEnd(type, start);
    const std::string_view param = type.substr(start, end - start);
    if (TrimView(param).empty() || (labelled && IsCharsetParam(param))) continue;
    out += ';';
    if (!IsCharsetParam(param)) {
      out += param;
      continue;
    }
    out += param.substr(0, param.find_first_not_of(kBlanks));  // keeps the folding in front of it
    out += kUtf8Charset;
    labelled = true;
  }
  if (!labelled) out.append("; ").append(kUtf8Charset);
  return out;
}

// Puts "name: value" in place of the first field `name` of the header block, or adds it.
void SetField(std::string& header, std::string_view name, std::string_view value) {
  std::string old;
  std::size_t start = 0;
  std::size_t end = 0;
  if (!GetHeader(header, name, old, &start, &end)) {
    AddHeader(name, value, header);
    return;
  }
  std::string field(name);
  field.append(": ").append(value).append(kCrLf);
  header.replace(start, end - start, field);
}

}  // namespace

std::optional<std::string> DecorateTextPart(std::string_view header, std::string_view body,
                                            const PartTexts& texts) {
  Encoding encoding;
  if (!ReadEncoding(header, encoding)) return std::nullopt;
  const std::string_view trail = TrailingBreak(body);
  std::string text;
  if (!Decode(body.substr(0, body.size() - trail.size()), encoding, text)) return std::nullopt;

  std::string type;
  const bool typed = GetHeader(header, "Content-Type", type);
  std::string charset;
  if (typed) GetParam(type, "charset", charset);
  const std::string_view charset_name = TrimView(charset);
  const bool relabel = NeedsUtf8(charset_name, texts);
  if (relabel) {
    std::string utf8;
    if (!ConvertToUtf8(text, charset_name.empty() ? "us-ascii" : charset_name, utf8)) return std::nullopt;
    text.swap(utf8);
  }
  if (texts.html)
    InsertHtml(text, texts);
  else
    InsertPlain(text, texts);

  std::string part(header);
  if (relabel) SetField(part, "Content-Type", WithUtf8Charset(typed ? type : "text/plain"));
  Encoding written = encoding;
  if (encoding == Encoding::k7bit && !IsAscii(text)) {  // 8bit and binary parts may carry any byte
    written = Encoding::kQuotedPrintable;
    SetField(part, "Content-Transfer-Encoding", "quoted-printable");
  }
  part += Encode(text, written);
  part += trail.empty() ? kCrLf : trail;  // the texts end their line, even at the end of the message
  return part;
}

}  // namespace fm
