#pragma once
// The header a queued message leaves the server with. A queue file carries the server's
// own fields (envelope, routing, filtering and tracing) next to the sender's; a remote
// server must see none of the first kind, and the delivery settings may add a trace of the
// authenticated sender, put a list member into To, rewrite the sender's address or renew
// the date.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace fm {

// "smtpsend/delivery/replacesender": "old/new", split at the first "/". Every message
// leaving the server gets `to` for the first occurrence of `from` in its sender, matched
// without regard to case; for instance "@internal.example/@example.com" hides an internal
// domain. Only a setting with both parts does anything.
struct SenderReplacement {
  std::string from;
  std::string to;

  bool Active() const { return !from.empty() && !to.empty(); }
};

// Reads the setting; each part is trimmed of blanks, CR, LF and tabs.
SenderReplacement ParseSenderReplacement(std::string_view setting);

// The envelope sender with the replacement applied; `sender` as it is when the
// replacement is not active or does not occur.
std::string ReplaceSender(std::string_view sender, const SenderReplacement& replacement);

// The "smtpsend/delivery" settings that shape the outgoing header.
struct OutboundHeaderSettings {
  int addrcpt = 1;        // > 0: a message from a mailing list names its recipient in To
  int tracesender = 1;    // >= 1: "Sender:" names the authenticated user who sent a From of another
  int traceauthuser = 0;  // > 0: the authenticated user stays visible in X-FMS-Auth-User
  int procheader = 0;     // 1: drop Sender and date the message when the server received it
  SenderReplacement replace_sender{};
};

// The header block `header` (CR LF lines up to and including the empty line) rewritten
// for delivery to `recipient` on a remote server:
//   1. the server's internal fields go, every occurrence with its continuation lines;
//   2. so do X-Originating-List and X-FMS-Delivery-Host; a message that carried
//      X-Originating-List came from a mailing list;
//   3. with tracesender, an authenticated user (X-FMS-Auth-User up to its ";") whose
//      address differs from the From address, unless it is a "system@" account and unless
//      the sender is replaced, becomes "Sender:" at the top, in place of the first Sender;
//   4. with traceauthuser, X-FMS-Auth-User is kept, reduced to the user; otherwise the
//      submission trace (the server's X-Originating-IP and X-Originating-Sender, every
//      X-Originating-To and X-FMS-Auth-User) goes;
//   5. the sender replacement is applied to From and Reply-To;
//   6. with addrcpt, a mailing-list message names `recipient` in To unless To or Cc
//      already do, since the list address alone does not tell a member why it got the mail;
//   7. with procheader 1, the first Sender goes and Date becomes the date of the first
//      Received field (or now, without one).
// A field that is rewritten keeps its place. The cost is linear in the size of the header.
std::string RewriteOutboundHeader(std::string header, const std::string& recipient,
                                  const OutboundHeaderSettings& settings);

}  // namespace fm
