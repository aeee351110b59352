/*
 * Builds the BODY and BODYSTRUCTURE text by walking a parsed MIME tree once, depth first, into a
 * single string. StructureWriter recurses through multipart children and into the one child of a
 * message/rfc822 part. The free helpers turn Content-Type and Content-Disposition parameters into
 * parameter lists. Only the extended flag separates the two forms, adding the extension fields
 * after the basic ones.
 */
#include "imap4/imap_body_structure.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "imap4/imap_envelope.h"
#include "imap4/imap_strings.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

// The parameters a multipart's BODYSTRUCTURE lists: the ones clients read to handle
// multipart/related, signed, encrypted and report parts.
constexpr std::array<std::string_view, 6> kMultipartParams = {"boundary", "type",   "start",
                                                              "protocol", "micalg", "report-type"};

// Nullopt means the parameter is absent, which AppendParams skips; a present but empty one is kept
// and written as an empty string.
std::optional<std::string> Param(std::string_view value, std::string_view name) {
  std::string param;
  if (!GetParam(value, name, param)) return std::nullopt;
  return UnfoldHeaderValue(param);
}

// A file name as the user should see it: RFC 2231 is undone by GetParam, RFC 2047 words
// (which many mailers put into quoted parameters) here.
std::optional<std::string> FileName(std::string_view value, std::string_view name) {
  std::optional<std::string> param = Param(value, name);
  if (param) *param = DecodeWords(*param);
  return param;
}

// Appends a body-fld-param: "(" name value ... ")" for the parameters present, else NIL.
void AppendParams(std::string& out,
                  const std::vector<std::pair<std::string_view, std::optional<std::string>>>& params) {
  std::size_t written = 0;
  for (const auto& [name, value] : params) {
    if (!value) continue;
    // The first present parameter opens the list and later ones are separated by a blank; if
    // charset is present and name is absent, one pair goes in parentheses, and if both are absent
    // the result is NIL.
    out += written++ == 0 ? '(' : ' ';
    out += ImapString(name);
    out += ' ';
    out += ImapString(*value);
  }
  out += written == 0 ? "NIL" : ")";
}

void AppendDisposition(std::string& out, std::string_view header) {
  std::string value;
  std::string type;
  if (GetHeader(header, "Content-Disposition", value))
    type = ToLowerAscii(TrimView(UnfoldHeaderValue(std::string_view(value).substr(0, value.find(';')))));
  if (type.empty()) {
    out += "NIL";
    return;
  }
  out += '(';
  out += ImapString(type);
  out += ' ';
  // The disposition's parameter list only ever holds filename.
  AppendParams(out, {{"filename", FileName(value, "filename")}});
  out += ')';
}

class StructureWriter {
 public:
  explicit StructureWriter(bool extended) : extended_(extended) {}

  void Part(const MimePart& part) {
    const std::string_view header = part.fields;
    const std::string content_type = HeaderValue(header, "Content-Type");
    // A multipart with no children is written as a single part, as if it were a leaf.
    if (part.type == "multipart" && !part.children.empty()) {
      out_ += '(';
      // Children follow one another with no separator between them, and the blank comes only
      // before the subtype.
      for (const MimePart& child : part.children) Part(child);
      out_ += ' ';
      out_ += ImapString(part.subtype);
      if (extended_) {
        out_ += ' ';
        std::vector<std::pair<std::string_view, std::optional<std::string>>> params;
        for (std::string_view name : kMultipartParams) params.emplace_back(name, Param(content_type, name));
        AppendParams(out_, params);
        // The two NILs stand for disposition and language; a multipart never reports its own
        // Content-Disposition.
        out_ += " NIL NIL";
      }
      out_ += ')';
      return;
    }

    out_ += '(';
    out_ += ImapString(part.type);
    out_ += ' ';
    out_ += ImapString(part.subtype);
    out_ += ' ';
    AppendParams(out_,
                 {{"charset", Param(content_type, "charset")}, {"name", FileName(content_type, "name")}});
    out_ += ' ';
    out_ += ImapNString(UnfoldedHeader(header, "Content-ID"));
    out_ += ' ';
    out_ += ImapNString(UnfoldedHeader(header, "Content-Description"));
    out_ += ' ';
    const std::string encoding = Trim(UnfoldHeaderValue(HeaderValue(header, "Content-Transfer-Encoding")));
    // A missing or blank Content-Transfer-Encoding is written as 7BIT.
    out_ += ImapString(encoding.empty() ? std::string_view("7BIT") : std::string_view(encoding));
    out_ += ' ';
    out_ += std::to_string(part.body_length);
    // Only message/rfc822 with exactly one parsed child gets the envelope, the nested structure
    // and the line count; otherwise it ends like any other leaf.
    if (part.type == "message" && part.subtype == "rfc822" && part.children.size() == 1) {
      const MimePart& inner = part.children.front();
      out_ += ' ';
      out_ += ImapEnvelope(inner.fields);
      out_ += ' ';
      Part(inner);
      out_ += ' ';
      out_ += std::to_string(part.lines);
    } else if (part.type == "text") {
      out_ += ' ';
      out_ += std::to_string(part.lines);
    }
    if (extended_) {
      // The MD5 and language are always NIL; only the disposition is read from the part.
      out_ += " NIL ";
      AppendDisposition(out_, header);
      out_ += " NIL";
    }
    out_ += ')';
  }

  // Moves the text out, so each writer yields its result once.
  std::string Take() { return std::move(out_); }

 private:
  bool extended_;
  std::string out_;
};

}  // namespace

std::string ImapBodyStructure(const MimePart& part, bool extended) {
  StructureWriter writer(extended);
  writer.Part(part);
  return writer.Take();
}

}  // namespace fm
