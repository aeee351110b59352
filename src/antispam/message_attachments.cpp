/*
 * ListAttachments walks the leaves of the parsed MIME structure. A leaf with a given file name
 * becomes one attachment; the body of an unnamed leaf is searched for uuencoded blocks. InnerNames
 * picks a container kind by the attachment's name suffix, undoes the transfer encoding and lists
 * the names inside, calling ListAttachments again for a ".mim" message. Attachment bodies are
 * views into the message passed in, which must outlive the result.
 */
#include "antispam/message_attachments.h"

#include "core/text_util.h"
#include "mime/binhex.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "mime/mime_codecs.h"
#include "mime/mime_structure.h"
#include "platform/zip_names.h"

namespace fm {
namespace {

// The name the sender gave the part, or "" when it has none (the attachment check must
// not invent names the way a mail reader does).
std::string GivenName(std::string_view header) {
  std::string field;
  std::string name;
  // Content-Disposition's filename wins over Content-Type's name; a blank value counts as no name.
  if (GetHeader(header, "Content-Disposition", field) && GetParam(field, "filename", name) && !TrimView(name).empty())
    return DecodeWords(name);
  if (GetHeader(header, "Content-Type", field) && GetParam(field, "name", name) && !TrimView(name).empty())
    return DecodeWords(name);
  return {};
}

// The name of a "begin 644 name" line, or "" when the line is none.
std::string_view BeginLineName(std::string_view line) {
  if (!line.starts_with("begin ")) return {};
  std::size_t at = 6;
  std::size_t digits = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '7') ++at, ++digits;
  // "begin 644 a.exe" yields "a.exe". Fewer than three or more than four octal digits, or no blank
  // after them, yield none.
  if (digits < 3 || digits > 4 || at >= line.size() || line[at] != ' ') return {};
  return TrimView(line.substr(at + 1));
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// Calls `visit(name, block)` for every uuencoded block of `text`, a block running from its
// begin line to the end of `text` (the decoder stops at its "end" line).
template <typename Visit>
void ForEachUuencodedBlock(std::string_view text, std::size_t max_blocks, Visit visit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count < max_blocks;) {
    const std::size_t next = MimeNextLine(text, at, text.size());
    std::string_view line = text.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (std::string_view name = BeginLineName(line); !name.empty()) {
      // A block is the rest of the text, so a second block lies inside the first block's view.
      visit(name, text.substr(at));
      ++count;
    }
    at = next;
  }
}

}  // namespace

std::vector<std::string> UuencodeNames(std::string_view text, std::size_t max_names) {
  std::vector<std::string> names;
  ForEachUuencodedBlock(text, max_names, [&](std::string_view name, std::string_view) { names.emplace_back(name); });
  return names;
}

std::vector<MessageAttachment> ListAttachments(std::string_view message) {
  std::vector<MessageAttachment> found;
  for (const MimeLeaf& leaf : ParseMimeStructure(message).leaves) {
    // The loop stops at kMaxAttachmentsListed, so the budget passed below cannot wrap.
    if (found.size() >= kMaxAttachmentsListed) break;
    const std::size_t end = leaf.offset + leaf.length;
    // Without a header end, the whole leaf is header and the body is empty.
    const std::size_t body_start = MimeBodyStart(message, leaf.offset, end);
    const std::string_view header =
        message.substr(leaf.offset, (body_start == std::string_view::npos ? end : body_start) - leaf.offset);
    const std::string_view body =
        body_start == std::string_view::npos ? std::string_view() : message.substr(body_start, end - body_start);
    std::string encoding;
    GetHeader(header, "Content-Transfer-Encoding", encoding);
    // A named part is taken whole and is not searched for uuencoded blocks.
    if (std::string name = GivenName(header); !name.empty()) {
      found.push_back({std::move(name), body, std::move(encoding)});
      continue;
    }
    ForEachUuencodedBlock(body, kMaxAttachmentsListed - found.size(), [&](std::string_view name, std::string_view block) {
      found.push_back({std::string(name), block, "uuencode"});
    });
  }
  return found;
}

std::string DecodedAttachment(const MessageAttachment& attachment) {
  return DecodeTransferEncoding(attachment.body, attachment.encoding);
}

std::vector<std::string> InnerNames(const MessageAttachment& attachment) {
  const std::string_view name = attachment.name;
  if (EndsWithIgnoreCase(name, ".zip") || EndsWithIgnoreCase(name, ".z"))
    return platform::ListZipNames(DecodedAttachment(attachment), kMaxAttachmentsListed).value_or(std::vector<std::string>{});
  if (EndsWithIgnoreCase(name, ".uu") || EndsWithIgnoreCase(name, ".uue"))
    return UuencodeNames(DecodedAttachment(attachment), kMaxAttachmentsListed);
  if (EndsWithIgnoreCase(name, ".mim")) {
    std::vector<std::string> names;
    const std::string inner = DecodedAttachment(attachment);
    // Only the first level of the inner message's attachments is named; their own containers are
    // not opened.
    for (MessageAttachment& part : ListAttachments(inner)) names.push_back(std::move(part.name));
    return names;
  }
  if (EndsWithIgnoreCase(name, ".b64")) {
    std::string decoded;
    // Two decodings happen: first the part's transfer encoding, then the base64 text the file
    // holds, before the zip is read.
    if (!DecodeBase64(DecodedAttachment(attachment), decoded)) return {};
    return platform::ListZipNames(decoded, kMaxAttachmentsListed).value_or(std::vector<std::string>{});
  }
  if (EndsWithIgnoreCase(name, ".hqx") || EndsWithIgnoreCase(name, ".bhx")) {
    if (std::optional<std::string> inner = BinHexName(DecodedAttachment(attachment)))
      return {std::move(*inner)};
  }
  return {};
}

}  // namespace fm
