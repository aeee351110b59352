#pragma once
// RCPT TO: whether a recipient is accepted into the current transaction. The command is
// split in two: a cheap part on the session's I/O thread that refuses what needs no
// lookup, and the rest on the content-filter worker, because it opens account records,
// may measure a mailbox and asks greylisting, SPF and DNS blocklists, all of which can
// block. The session has no receive outstanding while the worker runs, so the envelope
// is touched by one thread at a time.

#include <optional>
#include <string>
#include <string_view>

#include "smtp/recipient_check.h"
#include "smtp/smtp_envelope.h"
#include "smtp/smtp_policy.h"

namespace fm {

class CConfig;

// On the session: "501" for an argument without an address, "552 too many recipients"
// once "smtpd/message/maxrecipients" have been accepted. Nothing means: hand the argument
// to the worker (CheckRcpt). Neither refusal counts as a session error.
std::optional<PolicyReply> PrecheckRcpt(std::string_view argument, const SmtpClient& client,
                                        const SmtpEnvelope& envelope, const CConfig& config);

// On the worker: the whole recipient policy. Accepted ("250 ok"): the address, lower-cased,
// joins envelope.recipients unless it is there already, and the address as written joins
// envelope.raw_recipients. Refused: the recipient is not added; trace notes written on the
// way (trust, greylisting, SPF, blocklists) stay, since they describe the client.
// counts_error is set for a refused local recipient and for "500 relay denied".
PolicyReply CheckRcpt(std::string_view argument, const SmtpClient& client, SmtpEnvelope& envelope,
                      PolicyEnv& env);

// "_domains_subdomain" lists parent domains (one a line): mail for any sub-domain of one
// is taken as mail for the parent ("a@x.example.com" becomes "a@example.com").
std::string MapSubdomain(std::string_view address, std::string_view parents);

// Whether the recipient trusts `sender` (server trusted senders, the account's safe list,
// contacts and automatic safe list, the domain's contacts). When it does, appends
// "rcpt=<recipient>; trust=<reason>;" to `notes`.
bool SenderTrusted(std::string_view sender, std::string_view recipient, std::string& notes, PolicyEnv& env);

// Whether `address` appears as a whole address (case-insensitive) anywhere in a contacts
// text, whatever its layout (vCard lines, "Name <address>" lists).
bool ContactsHold(std::string_view contacts, std::string_view address);

// The multi-line refusal for a blocklisted client: the listing, then the lines of
// "_rbls_info" (usually where to ask for removal), or "501 rbls" when it ends in a newline.
std::string BlocklistReply(std::string_view ip, std::string_view server, std::string_view info);

}  // namespace fm
