#pragma once
// MAIL FROM: whether the sender of a new transaction is accepted. Runs on the session's
// I/O thread; the checks it calls (database white list, traffic limits, the store) answer
// without waiting on the client.

#include <string_view>

#include "smtp/smtp_envelope.h"
#include "smtp/smtp_policy.h"

namespace fm {

// The reply texts, kept together so the whole MAIL dialogue can be read at a glance.
namespace mail_reply {
inline constexpr std::string_view kDbConnectionFailed =
    "421 database connection was not able to be openned - dbwlist\r\n";
inline constexpr std::string_view kDbNotListed =
    "501 sender email address is not in our white list - dbwlist\r\n";
inline constexpr std::string_view kTlsRequired = "530 Must issue a STARTTLS command first from sender\r\n";
inline constexpr std::string_view kSyntax = "501 syntax error in parameters or arguments\r\n";
inline constexpr std::string_view kTraffic =
    "451 too many traffic from your IP address, please try it later\r\n";
inline constexpr std::string_view kNotAuthUser = "501 mail from must be same as authenticated user\r\n";
inline constexpr std::string_view kLocalSender = "501 local user must be authenticated at first.\r\n";
inline constexpr std::string_view kTooManyMessages = "552 too many messages\r\n";
}  // namespace mail_reply

// Checks the MAIL argument (the text after the command, e.g. "FROM:<a@b.c> SIZE=100").
// Accepted: stores the cleaned sender (empty for the null sender) and its parameters in
// `envelope`, appends the "sender=" trace note, sets mail_given and answers
// "250 <address> ok". Refused: the envelope is untouched; the reply says whether the
// connection ends (database white-list refusals, too many messages). A MAIL refusal never
// counts as a session error.
PolicyReply CheckMail(std::string_view argument, const SmtpClient& client, SmtpEnvelope& envelope,
                      PolicyEnv& env);

// Whether an unauthenticated session may use `sender` (a syntactically valid address) as
// its sender: accounts flagged 0x100 may only send after logging in, and with
// "avs/enabled" and "avs/authuser" set, addresses of the local non-alias domains may come
// only from the relay list or after logging in. Authenticated sessions always pass.
bool LocalSenderAllowed(std::string_view sender, const SmtpClient& client, PolicyEnv& env);

}  // namespace fm
