#include "delivery/outbound_header.h"

#include <utility>

#include "core/text_util.h"
#include "delivery/remote_claim.h"
#include "mime/header_fields.h"
#include "platform/time_format.h"

namespace fm {
namespace {

// What the server writes into a queue file for its own use: the envelope, the approval
// and list routing, the filtering verdicts and marks, the delivery choices. None of it
// means anything to another server, and Bcc must never reach one. X-Mime-Parser is the
// part index of a stored mailbox message; it reaches the queue with messages that other
// programs drop in (a stored message copied into a queue folder) or that clients send,
// and its offsets describe a file the remote side never sees.
// X-Originating-List (the message came from a mailing list) and X-FMS-Delivery-Host (a
// route chosen for this message) are read before the fields go.
constexpr std::string_view kInternalFields[] = {
    "Bcc",
    "X-Sender",
    "X-Rcpt-To",
    "X-Approve-Status",
    "X-Originating-Path",
    "X-FMS-RBLS-Status",
    "X-FMS-ENVID",
    "X-FMS-NOTIFY",
    "X-FMS-DOMAIN-FOOTER",
    "X-FMS-LIST-FOOTER",
    "X-FMS-BINDIP",
    "X-FMS-TRACKID",
    "X-FMS-SPAM-MARK",
    "X-FMS-Conn-Options",
    "X-ORCPT",
    "X-FMS-Forward",
    "X-FMS-AntiSpam",
    "X-Mime-Parser",
    "X-Originating-List",
    "X-FMS-Delivery-Host",
};

constexpr std::string_view kCrLf = "\r\n";
// Around the addresses of a To value, before another one is appended.
constexpr std::string_view kListTrim = ",; \r\n\t";
// Mail sent in the name of the server itself (reports, notices) has no person to trace.
constexpr std::string_view kSystemAccount = "system@";

bool IsInternalField(std::string_view name) {
  for (std::string_view internal : kInternalFields)
    if (EqualsIgnoreCase(name, internal)) return true;
  return false;
}

// Replaces the first occurrence of `from` in `text`, compared without regard to case;
// whether there was one.
bool ReplaceFirstIgnoreCase(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = FindIgnoreCase(text, from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The address of a From value: inside the last "<...>" (a quoted display name may hold a
// "<" of its own), else the whole value.
std::string_view AddressOfField(std::string_view value) {
  const std::size_t open = value.rfind('<');
  if (open == std::string_view::npos) return TrimView(value);
  const std::string_view inside = value.substr(open + 1);
  return TrimView(inside.substr(0, inside.find('>')));
}

// The date the server received the message: what follows the last ";" of the first
// Received field, which is the server's own; now when there is no such date.
std::string ReceivedDate(std::string_view header) {
  std::string received;
  if (GetHeader(header, "Received", received)) {
    const std::size_t semicolon = received.rfind(';');
    if (semicolon != std::string::npos) {
      const std::string_view date = TrimView(std::string_view(received).substr(semicolon + 1));
      if (!date.empty()) return std::string(date);
    }
  }
  return platform::MailDateNow();
}

// The edits RewriteOutboundHeader makes once the internal fields are gone.

void TraceSender(std::string& header, const std::string& auth_user) {
  if (auth_user.empty() || StartsWithIgnoreCase(auth_user, kSystemAccount)) return;
  if (EqualsIgnoreCase(AddressOfField(HeaderValue(header, "From")), auth_user)) return;
  RemoveHeader("Sender", header, false);
  header.insert(0, "Sender: " + auth_user + std::string(kCrLf));
}

void ReplaceSenderFields(std::string& header, const SenderReplacement& replacement) {
  for (std::string_view name : {std::string_view("From"), std::string_view("Reply-To")}) {
    std::string value;
    if (GetHeader(header, name, value) && ReplaceFirstIgnoreCase(value, replacement.from, replacement.to))
      ReplaceHeader(header, name, value);
  }
}

void AddRecipientToTo(std::string& header, const std::string& recipient) {
  std::string to;
  const bool has_to = GetHeader(header, "To", to);
  if (FindIgnoreCase(to, recipient) != std::string::npos ||
      FindIgnoreCase(HeaderValue(header, "Cc"), recipient) != std::string::npos)
    return;
  const std::string angled = AngleAddress(recipient);
  if (!has_to) {
    AddHeader("To", angled, header);
    return;
  }
  // Folded onto a line of its own, the way reception folds recipient lists.
  std::string value(TrimView(to, kListTrim));
  if (!value.empty()) value.append(",\r\n\t");
  value.append(angled);
  ReplaceHeader(header, "To", value);
}

void DateAsReceived(std::string& header) {
  RemoveHeader("Sender", header, false);
  ReplaceHeader(header, "Date", ReceivedDate(header));
}

}  // namespace

SenderReplacement ParseSenderReplacement(std::string_view setting) {
  const std::size_t slash = setting.find('/');
  if (slash == std::string_view::npos) return {Trim(setting), ""};
  return {Trim(setting.substr(0, slash)), Trim(setting.substr(slash + 1))};
}

std::string ReplaceSender(std::string_view sender, const SenderReplacement& replacement) {
  std::string replaced(sender);
  if (replacement.Active()) ReplaceFirstIgnoreCase(replaced, replacement.from, replacement.to);
  return replaced;
}

std::string RewriteOutboundHeader(std::string header, const std::string& recipient,
                                  const OutboundHeaderSettings& settings) {
  std::string value;  // scratch: only presence and position matter where it is used
  const bool add_recipient = settings.addrcpt > 0 && GetHeader(header, "X-Originating-List", value);
  std::string auth_field;
  const bool has_auth_field = GetHeader(header, "X-FMS-Auth-User", auth_field);
  // Reception writes "user; details": only the user is anybody's business outside.
  const std::string auth_user = Trim(std::string_view(auth_field).substr(0, auth_field.find(';')));
  const bool keep_auth_trace = settings.traceauthuser > 0 && has_auth_field;

  // Reception puts its own fields on top, so the first X-Originating-IP and
  // X-Originating-Sender are the server's; later ones came with the message.
  bool ip_seen = false;
  bool sender_seen = false;
  RemoveHeaderIf(header, [&](std::string_view name) {
    if (IsInternalField(name)) return true;
    if (keep_auth_trace) return false;
    if (EqualsIgnoreCase(name, "X-Originating-IP")) return !std::exchange(ip_seen, true);
    if (EqualsIgnoreCase(name, "X-Originating-Sender")) return !std::exchange(sender_seen, true);
    return EqualsIgnoreCase(name, "X-Originating-To") || EqualsIgnoreCase(name, "X-FMS-Auth-User");
  });

  // A replaced sender is meant to hide the sending address; a Sender field naming the
  // user would give it away again.
  if (settings.tracesender >= 1 && !settings.replace_sender.Active()) TraceSender(header, auth_user);
  if (keep_auth_trace) ReplaceHeader(header, "X-FMS-Auth-User", auth_user);
  if (settings.replace_sender.Active()) ReplaceSenderFields(header, settings.replace_sender);
  if (add_recipient) AddRecipientToTo(header, recipient);
  if (settings.procheader == 1) DateAsReceived(header);
  return header;
}

}  // namespace fm
