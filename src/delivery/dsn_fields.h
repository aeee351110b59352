#pragma once
// What delivery reports read from the envelope reception kept in a queued message
// (RFC 3461): the NOTIFY parameter of each recipient ("X-FMS-NOTIFY: <address>; <RCPT
// parameters>"), the ENVID of the MAIL command ("X-FMS-ENVID: <MAIL parameters>"), and the
// failure text the outbound client leaves for a recipient ("MTA=\"host\";" and the reason).

#include <optional>
#include <string>
#include <string_view>

namespace fm {

// The value of the keyword `name` among blank-separated "KEYWORD=value" items, or nullopt.
// Keywords compare without regard to case.
std::optional<std::string> EsmtpParameter(std::string_view parameters, std::string_view name);

// The NOTIFY value given for `recipient`, upper-cased: from the first X-FMS-NOTIFY field
// whose value begins with the recipient (any case) and ";". nullopt when the sender gave none.
std::optional<std::string> NotifyOf(std::string_view header, std::string_view recipient);

// The ENVID of the message, its xtext escapes ("+2B") decoded; "" when there is none. Bytes
// that could end or fold a header line are left out, since the value goes into one.
std::string EnvelopeIdOf(std::string_view header);

// A failure text split into the remote server that gave it and the reason proper.
struct FailureText {
  std::string remote_mta;  // "" for failures decided here
  std::string reason;      // trimmed of blanks, CR, LF and tabs
};
FailureText SplitFailureText(std::string_view text);

}  // namespace fm
