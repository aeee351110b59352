#pragma once
// The header block the server writes at the top of every queue file when DATA is
// accepted. The queue file is the only hand-over between reception and delivery, so this
// block is the envelope: delivery, the outbound client and the spam rules read the sender,
// the recipients with their DSN parameters, the login and the trace notes back from it.
//
// Thread-safety: pure functions, apart from TrackingId's process-wide counter, which is
// atomic; any thread may call them.

#include <string>
#include <string_view>

#include "smtp/smtp_envelope.h"

namespace fm {

// Longest HELO name put into the Received line; a longer one is written as "unknown" so a
// client cannot stretch the trace line at will.
inline constexpr std::size_t kMaxReceivedHeloLength = 64;
// Longest sender put into X-Sender.
inline constexpr std::size_t kMaxXSenderLength = 1023;

// A 32-digit lower-case hex identifier for one queued message: the MD5 of a process-wide
// counter (0..999, wrapping), the tick count, the thread id, `number` and the process id,
// formatted "%04d%08d%08d%04d%08d". Each part is reduced to its width first, so the text
// is always 32 digits. `number` is the messages queued in the session plus the
// connection sequence: two sessions on one thread in one millisecond still differ.
std::string TrackingId(int number);

// What the session knows at DATA beyond the client and the envelope. The caller reads the
// settings and the delivery address table; nothing here touches configuration.
struct ReceptionFacts {
  std::string helo;   // as given with HELO or EHLO; may be empty
  bool ehlo = false;  // the client greeted with EHLO
  // The address and name the server presents in the Received line: what the delivery
  // address table gave, else the connection's local IP and "smtpsend/domain" (or the
  // machine's name).
  std::string bind_ip;
  std::string host;
  // Only what the delivery address table gave, for X-FMS-BINDIP (both may be empty).
  std::string table_bind_ip;
  std::string table_host;
  bool hide_ip = false;              // "smtpsend/delivery/hideip" is 1
  std::string date;                  // the mail date, platform::MailDateNow()
  std::string track_id;              // TrackingId(...)
  int rbl_action = 0;                // "rbls/action"
  std::string rbl_approver;          // "rbls/approver"
  std::string rbl_disabled_domains;  // "_rbls_disableddomains"
};

// Whether the session's blocklist flag (envelope.rbl_listed) still stands for this
// message. It is dropped when "rbls/action" is 0, and when an approver is named and every
// recipient matches "_rbls_disableddomains" (by its domain or as a whole address, the way
// the RCPT check matches it), since those recipients asked to take mail from listed
// clients. The caller stores the result back into the session flag, which the header
// scrub reads later.
bool BlocklistFlagStays(const ReceptionFacts& facts, const SmtpEnvelope& envelope);

// The server's header block, each header ending in CR LF, in this order: Received,
// X-FMS-TRACKID, X-FMS-BINDIP, X-Sender, X-Rcpt-To, then X-FMS-RBLS-Status (a listed
// client, marking) or X-Approve-Status and X-Originating-Path (a listed client, approval,
// "rbls/action" 1), one X-FMS-NOTIFY per recipient with RCPT parameters, X-ORCPT,
// X-Originating-IP, X-Originating-Sender, X-Originating-To, X-FMS-ENVID (MAIL had
// parameters), X-FMS-Auth-User (authenticated) and X-FMS-AntiSpam (trace notes present).
// The sender, the recipients, the listed flag and listing server come from `envelope`;
// the client IP, TLS and login from `client`.
std::string BuildReceptionHeader(const ReceptionFacts& facts, const SmtpClient& client,
                                 const SmtpEnvelope& envelope);

}  // namespace fm
