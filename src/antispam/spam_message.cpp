/*
 * Builds the view of a raw message that the spam rules read. ReadSpamMessage splits off the header
 * block, decodes the Subject and walks the MIME leaves in order, passing each to AddPart. AddPart
 * records a non-text part, or a named part that is not the top leaf, as an attachment name, using
 * one running counter. Every other part has its transfer encoding decoded and is appended to both
 * body and raw_body. The charset comes from the first part whose Content-Type sets one.
 */
#include "antispam/spam_message.h"

#include "core/text_util.h"
#include "mime/attachment_names.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "mime/html_text.h"
#include "mime/mime_codecs.h"
#include "mime/mime_structure.h"

namespace fm {
namespace {

// With no body start found, the whole part counts as header, so the caller's body is empty.
std::string_view PartHeader(std::string_view part) {
  const std::size_t start = MimeBodyStart(part, 0, part.size());
  return start == std::string_view::npos ? part : part.substr(0, start);
}

void AddPart(SpamMessage& out, std::string_view part, bool top, int& counter) {
  const std::string_view header = PartHeader(part);
  const std::string_view body = part.substr(header.size());
  const std::string type = ToLowerAscii(HeaderValue(header, "Content-Type"));
  const std::string disposition = ToLowerAscii(HeaderValue(header, "Content-Disposition"));
  const bool textual = type.empty() || type.starts_with("text/");
  const bool named = disposition.find("attachment") != std::string::npos ||
                     (!disposition.empty() && disposition.find("filename") != std::string::npos) ||
                     type.find("name") != std::string::npos;
  // The top leaf's own header describes the message, so a name alone never makes it an attachment;
  // a non-text type still does.
  if (!textual || (named && !top)) {
    out.attachments.push_back(AttachmentName(header, ++counter));
    if (type.starts_with("image/")) out.has_image = true;
    return;
  }
  // Once raw_body reaches the bound, later text parts are skipped. Each part is cut to the bound
  // before decoding, so raw_body can pass it by up to one part.
  if (out.raw_body.size() >= kMaxSpamText) return;
  std::string text = DecodeTransferEncoding(body.substr(0, kMaxSpamText), HeaderValue(header, "Content-Transfer-Encoding"));
  // Only the first text part that sets a charset is used.
  if (out.charset.empty()) GetParam(HeaderValue(header, "Content-Type"), "charset", out.charset);
  if (type.find("htm") != std::string::npos) {
    out.body += HtmlToText(text);
  } else {
    out.body += text;
  }
  out.body += "\r\n";
  out.raw_body += text;
  out.raw_body += "\r\n";
}

}  // namespace

SpamMessage ReadSpamMessage(std::string_view message) {
  SpamMessage out;
  const std::size_t body_start = MimeBodyStart(message, 0, message.size());
  // A message with no empty line is all header.
  out.header = std::string(message.substr(0, body_start == std::string_view::npos ? message.size() : body_start));
  out.subject = DecodeWords(HeaderValue(out.header, "Subject"));
  const MimeStructure structure = ParseMimeStructure(message);
  int counter = 0;
  for (const MimeLeaf& leaf : structure.leaves) {
    // Leaves whose offset lies past the end of the message are skipped.
    if (leaf.offset >= message.size()) continue;
    const std::string_view part = message.substr(leaf.offset, leaf.length);
    // A leaf at offset 0 is the whole message: its own header describes the body.
    AddPart(out, part, leaf.offset == 0, counter);
  }
  return out;
}

std::string HeaderAddress(std::string_view value) {
  const std::size_t open = value.rfind('<');
  if (open != std::string_view::npos) {
    const std::size_t close = value.find('>', open);
    return Trim(value.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
  }
  return Trim(value, " \t\r\n\"'");
}

}  // namespace fm
