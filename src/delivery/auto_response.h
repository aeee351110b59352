#pragma once
// Automatic replies ("out of office") from an account's "response" setting.
//
// The setting is the reply itself: optionally a "Subject:" line and an empty line, then
// the text. Without a Subject line the whole setting is the text and the subject is
// "Auto: " and the subject of the message answered.
//
// A reply goes at most once a day to each sender, never to the null sender, to addresses
// matching "smtpsend/delivery/noresponse", to the account itself, to list mail or to
// anything that is itself automatic (RFC 3834), and it is marked "Auto-Submitted:
// auto-replied" and sent from the null sender, so two auto-responders cannot answer each
// other forever.

#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

// Whether the message with `header` from `sender` to `account` may be answered at all.
bool MayAutoRespond(std::string_view header, std::string_view sender, std::string_view account,
                    std::string_view noresponse_patterns);

// The reply as a queue file: envelope headers (null sender, marked as the server's own
// mail so delivery accepts the null sender), the reply's header and the text.
std::string BuildAutoResponse(std::string_view setting, std::string_view header, std::string_view sender,
                              std::string_view account, std::int64_t now);

// The senders answered today, kept in the account's settings ("response_sent"): one line
// per sender with the day it was answered. Returns true, and records the sender, when it
// was not answered on `day` yet; the updated list keeps only `day`'s lines.
bool RecordResponse(std::string& answered, std::string_view sender, std::int64_t day);

}  // namespace fm
