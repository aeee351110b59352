#pragma once
// The parts of a message the spam rules look at, worked out once per message: the header
// block, the decoded subject, the text body (HTML reduced to text), the raw text parts (for
// links), the charset and the attachment names. Large messages are read only up to a
// bound, so a rule pass over a huge message stays bounded in time.
//
// Thread-safety: plain data.

#include <string>
#include <string_view>
#include <vector>

namespace fm {

// Text parts beyond this many bytes are not looked at by the rules.
inline constexpr std::size_t kMaxSpamText = 4 * 1024 * 1024;

struct SpamMessage {
  std::string header;      // the header block as it stands
  std::string subject;     // decoded Subject
  std::string body;        // the text body; HTML reduced to text
  std::string raw_body;    // the text parts as written (links are searched here)
  std::string charset;     // charset of the first text part
  std::vector<std::string> attachments;
  bool has_image = false;  // an attachment of an image type
};

// Splits `message` (header, empty line, body).
SpamMessage ReadSpamMessage(std::string_view message);

// The address of a header value: the text inside its last "<" ">" pair, else the value
// trimmed of blanks and quotes.
std::string HeaderAddress(std::string_view value);

}  // namespace fm
