#pragma once
// The attachments of a received message as the attachment check sees them: every leaf
// part that carries a file name (Content-Disposition "filename" or Content-Type "name"),
// and every uuencoded block ("begin <mode> <name>") found in the text of a part without
// one, since old mail programs put files into the text that way. Also the inner names of
// the encoded containers a sender may wrap a program in.
//
// Thread-safety: pure functions; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

// Parts and names looked at per message or per container; more is left unread.
inline constexpr std::size_t kMaxAttachmentsListed = 10000;

struct MessageAttachment {
  std::string name;          // the sender's name, RFC 2047/2231 decoded
  std::string_view body;     // the part's body as sent (still encoded) or the uuencoded block
  std::string encoding;      // its Content-Transfer-Encoding, "uuencode" for a block
};

// The attachments of `message` (header, empty line, body), in order.
std::vector<MessageAttachment> ListAttachments(std::string_view message);

// The names of the uuencoded blocks in `text`: each line "begin" + blank + three or four
// octal digits + blank + name, the name trimmed; at most `max_names`.
std::vector<std::string> UuencodeNames(std::string_view text, std::size_t max_names);

// The body of an attachment, its transfer encoding undone.
std::string DecodedAttachment(const MessageAttachment& attachment);

// The file names inside an attachment whose name ends (without regard to case) in ".zip"
// or ".z" (the archive's entries), ".uu" or ".uue" (its uuencoded blocks), ".mim" (the
// attachments of the MIME message it holds), ".b64" (the names of the zip archive it
// base64-encodes), or ".hqx" or ".bhx" (the file name in its BinHex header); empty for
// other names and for content that cannot be read.
std::vector<std::string> InnerNames(const MessageAttachment& attachment);

}  // namespace fm
