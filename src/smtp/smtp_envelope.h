#pragma once
// What an SMTP session knows about its client and its current transaction. The session
// fills the client facts once (at connection and at AUTH); the sender and recipient policy
// read them and fill the envelope; the reception of the message data reads both.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_snapshot.h"

namespace fm {

// Facts about the client, kept across transactions.
struct SmtpClient {
  std::string ip;
  bool relay_allowed = false;     // by address, decided at connection
  bool private_client = false;    // a loopback or private-network address
  bool tls_active = false;
  bool authenticated = false;
  std::string auth_user;          // the login address, completed with the default domain
  bool sender_must_be_auth_user = false;
  bool may_send_outside = true;
  int messages_queued = 0;        // messages accepted in this session
};

// The current transaction, cleared by ResetEnvelope.
struct SmtpEnvelope {
  std::string sender;             // cleaned; empty for the null sender
  std::string sender_parameters;  // what follows ">" in the MAIL argument, trimmed
  bool mail_given = false;
  // Accepted recipients: the address (lower-cased, at most 128 characters) and its
  // parameters (what follows ">" in the RCPT argument, trimmed).
  std::vector<std::pair<std::string, std::string>> recipients;
  std::string raw_recipients;     // each as written by the client, then ",\r\n\t"
  bool trusted = false;           // the sender is on a recipient's safe lists
  bool all_local = true;          // no recipient outside the local domains so far
  bool spf_done = false;
  bool spf_pass = false;
  bool rbl_checked = false;
  bool rbl_listed = false;
  std::string rbl_server;
  std::string notes;              // trace notes: "name=value;" then "\r\n\t" each
  // The records and settings its checks read, so that the sender, recipient and
  // end-of-data checks look at each once.
  platform::LookupMemo lookups;
};

// Clears the envelope and writes the first trace notes again: the client address and its
// relay right, and the login of an authenticated session.
void ResetEnvelope(const SmtpClient& client, SmtpEnvelope& envelope);

// The accepted recipients whose domain is not `domain` (without regard to case): the
// outgoing mail the traffic limits of an authenticated user count.
int RecipientsOutsideDomain(const SmtpEnvelope& envelope, std::string_view domain);

}  // namespace fm
