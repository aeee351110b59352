#pragma once
// The ENVELOPE of RFC 3501 section 7.4.2: the header fields a client lists messages by,
// with the address fields taken apart into name, mailbox and host, so the client need not
// fetch and parse the header itself.

#include <optional>
#include <string>
#include <string_view>

namespace fm {

// The address list of an address field value (RFC 5322 section 3.4) in RFC 3501 form:
// "(" then for each address "(" name NIL mailbox host ")" ")". The name is RFC 2047
// decoded to UTF-8 (the display name, else a comment such as "a@b (Name)"), or NIL; the
// mailbox and host are the parts of the address around its last "@", the host NIL when
// there is none. A group ("team: a@b, c@d;") comes between the markers
// (NIL NIL "team" NIL) and (NIL NIL NIL NIL); a group without members is left out, so
// "undisclosed-recipients:;" yields no address. nullopt when the value yields no address.
// Unclosed quotes, comments and angle brackets run to the end of the value.
std::optional<std::string> ImapAddressList(std::string_view value);

// The parenthesised ENVELOPE of `header` (a header block), without the item name:
// date, subject, from, sender, reply-to, to, cc, bcc, in-reply-to, message-id.
//  - date: the text after the last ";" of the first Received field (when it has one and
//    it is not empty), else the Date field; unfolded and trimmed of blanks and quotes.
//  - subject, in-reply-to and message-id: unfolded, as sent (encoded words stay encoded).
//  - sender: X-Originating-Sender, where this server records the envelope sender, else
//    Sender; reply-to: Reply-To. Either falls back to from when missing or empty.
// A field that is missing (or yields no address) is NIL.
std::string ImapEnvelope(std::string_view header);

}  // namespace fm
