// Attachment names come from whoever sent the message: the MIME structure, the name
// parameters, uuencoded "begin" lines, the containers named .mim, .uu/.uue and .b64 and
// the BinHex header of a .hqx/.bhx are all outside input. Whatever the bytes, listing
// stays within its bounds, every attachment's body lies inside the message and a BinHex
// name fits its one length byte.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "antispam/message_attachments.h"
#include "mime/binhex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto attachments = fm::ListAttachments(message);
  if (attachments.size() > fm::kMaxAttachmentsListed) std::abort();
  for (const fm::MessageAttachment& attachment : attachments) {
    if (attachment.body.data() != nullptr &&
        (attachment.body.data() < message.data() ||
         attachment.body.data() + attachment.body.size() > message.data() + message.size()))
      std::abort();
    if (fm::InnerNames(attachment).size() > fm::kMaxAttachmentsListed) std::abort();
  }
  if (fm::UuencodeNames(message, 5).size() > 5) std::abort();
  if (const auto name = fm::BinHexName(message); name && (name->empty() || name->size() > fm::kMaxBinHexName))
    std::abort();
  return 0;
}
