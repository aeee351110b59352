#include "smtp/reception_header.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/ip_list.h"
#include "core/text_util.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/time_format.h"
#include "smtp/smtp_address.h"

namespace fm {

namespace {

// The separator of folded recipient lists in the envelope headers; delivery splits at ",".
constexpr std::string_view kListFold = ",\r\n\t";

// `value` reduced into 0..modulus-1, also for a negative value, so "%0Nd" never writes
// more than N digits or a minus sign.
long long Wrap(long long value, long long modulus) { return ((value % modulus) + modulus) % modulus; }

std::string JoinRecipients(const SmtpEnvelope& envelope) {
  std::string joined;
  for (const auto& [address, parameters] : envelope.recipients) {
    if (!joined.empty()) joined += kListFold;
    joined += address;
  }
  return joined;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string TrackingId(int number) {
  static std::atomic<unsigned> counter{0};
  const long long serial = counter.fetch_add(1, std::memory_order_relaxed) % 1000;
  char text[40];
  std::snprintf(text, sizeof text, "%04lld%08lld%08lld%04lld%08lld", serial,
                Wrap(platform::TickCount(), 100000000), Wrap(platform::CurrentThreadId(), 100000000),
                Wrap(number, 10000), Wrap(platform::ProcessId(), 100000000));
  return platform::HexLower(platform::Md5(text));
}

bool BlocklistFlagStays(const ReceptionFacts& facts, const SmtpEnvelope& envelope) {
  if (!envelope.rbl_listed) return false;
  if (facts.rbl_action == 0) return false;
  if ((facts.rbl_action == 1 || facts.rbl_action == 2) && !facts.rbl_approver.empty()) {
    const bool all_disabled =
        std::all_of(envelope.recipients.begin(), envelope.recipients.end(), [&](const auto& recipient) {
          const std::string& address = recipient.first;
          return MatchIPList(DomainOf(address), facts.rbl_disabled_domains, false) != 0 ||
                 MatchIPList(address, facts.rbl_disabled_domains, false) != 0;
        });
    if (all_disabled) return false;
  }
  return true;
}

std::string BuildReceptionHeader(const ReceptionFacts& facts, const SmtpClient& client,
                                 const SmtpEnvelope& envelope) {
  std::string out;
  out.reserve(1024);

  const std::string_view helo = facts.helo.empty() || facts.helo.size() > kMaxReceivedHeloLength
                                    ? std::string_view("unknown")
                                    : std::string_view(facts.helo);
  // With hideip an authenticated user's own address must not travel with mail it relays
  // out, so the trace names the server's outgoing address instead.
  const std::string& from_ip = facts.hide_ip && client.authenticated ? facts.bind_ip : client.ip;
  std::string protocol = facts.ehlo ? "ESMTP" : "SMTP";
  if (client.tls_active) protocol += 'S';
  const std::string_view first_recipient = envelope.recipients.empty()
                                               ? std::string_view("unknown")
                                               : std::string_view(envelope.recipients.front().first);
  out.append("Received: from ").append(helo).append(" ([").append(from_ip).append("])\r\n  by ");
  out.append(facts.host).append(" ([").append(facts.bind_ip).append("]) with ").append(protocol);
  out.append("\r\n  for <").append(first_recipient).append(">;\r\n  ").append(facts.date).append("\r\n");

  AppendHeader(out, "X-FMS-TRACKID", facts.track_id);
  std::string bind = facts.table_bind_ip;
  bind.append("/").append(facts.table_host);
  AppendHeader(out, "X-FMS-BINDIP", bind);
  AppendHeader(out, "X-Sender", std::string_view(envelope.sender).substr(0, kMaxXSenderLength));

  const std::string recipients = JoinRecipients(envelope);
  const bool listed = BlocklistFlagStays(facts, envelope);
  // Approval with no approver named: there is nobody to hold the message for, and
  // writing an empty X-Rcpt-To would lose the message. The safe reading delivers it to
  // its recipients and marks it as from a listed client, as the marking rule does, so
  // the spam rules still see the listing.
  const bool approval = listed && facts.rbl_action == 1 && !facts.rbl_approver.empty();
  if (approval) {
    AppendHeader(out, "X-Rcpt-To", facts.rbl_approver);
    AppendHeader(out, "X-Approve-Status", "U");
    AppendHeader(out, "X-Originating-Path", recipients);
  } else {
    AppendHeader(out, "X-Rcpt-To", recipients);
    if (listed) {
      std::string status = "list on ";
      status += envelope.rbl_server;
      AppendHeader(out, "X-FMS-RBLS-Status", status);
    }
  }

  for (const auto& [address, parameters] : envelope.recipients) {
    if (parameters.empty()) continue;
    std::string notify = address;
    notify.append("; ").append(parameters);
    AppendHeader(out, "X-FMS-NOTIFY", notify);
  }
  // The raw list carries a separator after every entry; the last one is dropped so the
  // field does not end in a continuation line holding only a tab.
  out.append("X-ORCPT:")
      .append(TrimRightView(envelope.raw_recipients, std::string_view(",\r\n\t", 4)))
      .append("\r\n");
  AppendHeader(out, "X-Originating-IP", client.ip);
  AppendHeader(out, "X-Originating-Sender", envelope.sender);
  AppendHeader(out, "X-Originating-To", recipients);
  if (!envelope.sender_parameters.empty()) AppendHeader(out, "X-FMS-ENVID", envelope.sender_parameters);
  if (client.authenticated) AppendHeader(out, "X-FMS-Auth-User", client.auth_user);
  const std::string_view notes = TrimView(envelope.notes, kBlanks);
  if (!notes.empty()) AppendHeader(out, "X-FMS-AntiSpam", notes);
  return out;
}

}  // namespace fm
