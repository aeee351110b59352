// How the outbound client takes a parked connection before a delivery and parks its own
// after one.

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/config.h"
#include "core/pattern_match.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/outbound_connections.h"
#include "delivery/smtp_send.h"

namespace fm {

namespace {

// This limit applies when no row of the per-domain table matches.
constexpr int kDefaultMessagesPerConnection = 18;
// QUIT ends a delivery that is already done; its answer is not worth a full time limit.
constexpr int kQuitTimeout = 10;

}  // namespace

int CSmtpSend::MessagesPerConnection() const {
  // Each row has the form "key:limit", split at its last colon; a non-numeric limit reads as 0.
  const std::string table = config_.GetString("_smtpsend_advmaxcountperconn");
  std::optional<int> pattern_limit;
  std::optional<int> default_limit;
  std::string_view rest = table;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view row = TrimView(rest.substr(0, eol), " \t\r\n");
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const std::size_t colon = row.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimView(row.substr(0, colon), " \t");
    const int limit = std::atoi(std::string(TrimView(row.substr(colon + 1), " \t")).c_str());
    // An exact domain row returns at once. Otherwise the last matching pattern row wins over the
    // last "*" row, so "*.mx.test:5" beats "*:30" for "a.mx.test".
    if (EqualsIgnoreCase(key, domain_)) return limit;
    if (key == "*") default_limit = limit;
    if (!key.empty() && WildcardMatch(key, domain_)) pattern_limit = limit;
  }
  return pattern_limit.value_or(default_limit.value_or(kDefaultMessagesPerConnection));
}

bool CSmtpSend::UseCachedConnection(const std::string& domain, const std::string& host) {
  if (config_.GetInt("smtpsend/keepconnection") == 0) {
    Trace("Keep connection is false, create new socket");
    return false;
  }
  if (specified_host_) {
    Trace("Specified host is used, create new socket");
    return false;
  }
  // A connection through a relay or external server is never taken from the cache, matching
  // OfferToCache, which never parks one.
  if (external_server_ || !relay_user_.empty()) {
    Trace("Relay server is used, create new socket");
    return false;
  }
  Trace("Query existed connection from cache list");
  COutboundConnections* cache = root_.OutboundConnections();
  std::optional<CachedConnection> taken = cache ? cache->Take(domain, host) : std::nullopt;
  if (!taken) {
    Trace("No cached connection found, create new socket");
    return false;
  }
  Trace("Exist connection found, duplicate connection ...");
  Trace("Free original connection ...");
  Attach(std::move(taken->socket));
  tls_ = std::move(taken->tls);
  // The message count carries over, so the per-connection limit covers every delivery on the
  // connection, not just this one.
  sent_on_connection_ = taken->messages;
  Trace("Refresh IP addresses ...");
  // A reused connection gets at least 240 seconds, whatever smtpsend/timeout says.
  SetTimeout(std::max(config_.GetInt("smtpsend/timeout"), 240));
  std::string reply;
  // RSET probes whether the parked connection is still alive; any reply other than 2xx counts as
  // dead.
  if (!Command("RSET\r\n", reply, "RSET send error 0x%08x", "RSET recv error 0x%08x") || !reply.starts_with('2')) {
    Trace("Failed to send RSET, close current connection and create a new socket");
    // The error text is cleared so a failed probe is not reported as the delivery's error; the
    // caller then opens a new socket.
    error_text_.clear();
    CloseSocket();
    return false;
  }
  Trace("RSET is ok, cache mode is enabled");
  return true;
}

void CSmtpSend::OfferToCache(const OutboundMessage& message, const std::string& host) {
  Checkpoint("PushConnCache");
  const char* refusal = nullptr;
  if (external_server_) {
    refusal = "External server, should not put to cache";
  } else if (specified_host_) {
    refusal = "Specified host, should not put to cache";
  } else if (config_.GetInt("smtpsend/keepconnection") == 0) {
    refusal = "Keepconnection is false, should not put to cache";
  } else {
    Trace("Check message count in current session ...");
    // This message is counted before the limit check. With the default 18, the connection is
    // parked after each of messages 1 to 17 and closed after the 18th.
    ++sent_on_connection_;
    if (message.recipient.find('@') == std::string::npos || domain_.empty()) {
      refusal = "Invalid domain, should not put to cache";
    } else if (sent_on_connection_ >= MessagesPerConnection()) {
      refusal = "Message count is out of limit in a single session, should not put to cache";
    }
  }
  COutboundConnections* cache = root_.OutboundConnections();
  // Without a cache, a connection that passed every check is still closed with QUIT.
  if (refusal != nullptr || cache == nullptr) {
    if (refusal != nullptr) Trace(refusal);
    Quit();
    Checkpoint("PushConnCacheEnd Break");
    return;
  }
  Trace("Put current connection to cache");
  CachedConnection parked;
  parked.tls = std::move(tls_);
  parked.socket = Detach();
  parked.domain = domain_;
  parked.host = host;
  parked.messages = sent_on_connection_;
  cache->Put(std::move(parked));
  // The connection now belongs to the cache, so this client's count starts again.
  sent_on_connection_ = 0;
  Trace("Current connection cached");
  Trace("Increase total idle connections");
  Checkpoint("PushConnCacheEnd");
}

void CSmtpSend::Quit() {
  if (!IsOpen()) return;
  Checkpoint("_SendQuit");
  // The wait is shortened to at most 10 seconds and never lengthened.
  SetTimeout(std::min(Timeout(), kQuitTimeout));
  std::string reply;
  // The saved error text is restored so a failed QUIT does not overwrite the delivery's own error.
  const std::string kept = error_text_;
  Command("QUIT\r\n", reply, "QUIT send error 0x%08x", "QUIT recv error 0x%08x");
  error_text_ = kept;
  CloseSocket();
  sent_on_connection_ = 0;
  Checkpoint("_SendQuitEnd");
}

}  // namespace fm
