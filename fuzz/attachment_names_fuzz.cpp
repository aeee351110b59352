// Attachment names come from whoever sent the message: the MIME structure, the name
// parameters, uuencoded "begin" lines and the containers named .mim, .uu/.uue and .b64
// are all outside input. Whatever the bytes, listing stays within its bounds and every
// attachment's body lies inside the message.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "antispam/message_attachments.h"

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
  return 0;
}
