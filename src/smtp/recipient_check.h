#pragma once
// Whether one recipient address is a local mailbox, an alias, a relayed address, or
// refused. Runs on the content-filter worker (it opens domain and account records and may
// measure a mailbox), for the RCPT policy in recipient_policy.h.

#include <string>
#include <string_view>

#include "smtp/smtp_envelope.h"
#include "smtp/smtp_policy.h"

namespace fm {

namespace rcpt_reply {
inline constexpr std::string_view kOk = "250 ok\r\n";
inline constexpr std::string_view kSyntax = "501 syntax error in parameters or arguments\r\n";
inline constexpr std::string_view kTooManyRecipients = "552 too many recipients\r\n";
inline constexpr std::string_view kGreylisted = "451 4.7.1 Please try again later\r\n";
inline constexpr std::string_view kUserTraffic =
    "451 too many outgoing traffic from your user account or domain, please try it later\r\n";
inline constexpr std::string_view kDomainDisabled = "500 domain is disabled\r\n";
inline constexpr std::string_view kDomainRequiresTls =
    "530 Must issue a STARTTLS command first - Recipient domain required\r\n";
inline constexpr std::string_view kNoSuchUser = "500 no such user\r\n";
inline constexpr std::string_view kNoForwardDomain = "500 no available local domain to forward\r\n";
inline constexpr std::string_view kUserDisabled = "500 user is disabled\r\n";
inline constexpr std::string_view kNoExternalMail =
    "500 user mailbox does not have permission to accept external email.\r\n";
inline constexpr std::string_view kNoExternalMailTemporarily =
    "421 user mailbox does not have permission to accept external email temporarily, try it later.\r\n";
inline constexpr std::string_view kMailboxFull = "500 user mailbox full\r\n";
inline constexpr std::string_view kAliasNeedsAuth =
    "500 unauthorized user does not have permission to send email to this user\r\n";
inline constexpr std::string_view kAliasDomainAliasNeedsAuth =
    "500 unauthorized user has no permission to send email to this user\r\n";
inline constexpr std::string_view kAliasMembersOnly =
    "500 sender address has no permission to send email to this user\r\n";
inline constexpr std::string_view kNoSendOutside =
    "500 user mailbox does not have permission to send external email.\r\n";
inline constexpr std::string_view kRelayDenied = "500 relay denied\r\n";
}  // namespace rcpt_reply

struct RecipientVerdict {
  bool accepted = false;
  bool local = false;         // the recipient's domain is one of ours
  bool counts_error = false;  // a refused local recipient or a relay refusal
  std::string reply;          // the refusal text; empty when accepted
};

// Checks `address` (lower-cased, syntactically valid) for the current session. Clears
// envelope.all_local when the address leaves this server (a relayed address, or an alias
// domain that forwards). A full mailbox also drops a quota notice into the owner's Inbox,
// once while it stays full.
RecipientVerdict CheckRecipient(std::string_view address, const SmtpClient& client, SmtpEnvelope& envelope,
                                PolicyEnv& env);

// The "addrlist" setting of an alias domain: "1" then a newline and patterns means only
// matching addresses pass, "0" means matching addresses do not pass. A pattern without "@"
// names a local part at the address's own domain. Anything else lets every address pass.
bool AliasDomainListPasses(std::string_view addrlist, std::string_view address);

}  // namespace fm
