/*
 * Delivers one queued message to one remote recipient in three stages. Send checks the addresses,
 * ChooseRoute fills host_list_ with ";"-separated entries, and TryHosts runs a session against
 * each entry until one succeeds or a stop rule ends the loop. Per-recipient state (error text,
 * transcript, route fields, per-host flags) is reset at the start of each stage, because the
 * object serves many recipients in turn. After the handshake, RawSend and RawRecv pass through the
 * TLS layer. Name lookups go to the configured DNS server, when there is one.
 */
#include "delivery/smtp_send.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/debug_track.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "core/transcript.h"
#include "platform/dns_query.h"
#include "platform/time_format.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/mail_store.h"
#include "store/store.h"

namespace fm {

namespace {

// The recipient domain is cut to this many bytes before it is trimmed.
constexpr std::size_t kMaxDomain = 260;
// A domain whose MX records name more hosts than this is tried on the first ones only:
// each host may cost a whole connect time limit, and a delivery worker must come back.
constexpr std::size_t kMaxMxHosts = 20;
// A sending domain with this flag sends only over TLS.
constexpr std::uint32_t kDomainSendsTlsOnly = 0x100;

// Formats one unsigned value into a fixed 96-byte buffer; longer output is truncated by snprintf.
std::string Hex32(const char* format, unsigned value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The explicit length 3 keeps the NUL byte in the search set; a view built from the literal alone
// would stop at it.
bool HasControlBytes(std::string_view address) {
  return address.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The configuration reference is taken from root once and kept for the object's lifetime.
CSmtpSend::CSmtpSend(CSvrContext& root, CDebugTrack& trace)
    : root_(root), config_(root.Config()), trace_(trace) {}

CSmtpSend::~CSmtpSend() { CloseSocket(); }

// The TLS session is shut down first, while the socket beneath it is still open; only then does
// the base class close the socket.
void CSmtpSend::CloseSocket() {
  tls_.Shutdown();
  CSimpleSocket::CloseSocket();
}

// Once TLS is active, every byte the base class sends is encrypted; before that, it goes over the
// plain socket.
ssize_t CSmtpSend::RawSend(const char* bytes, std::size_t length) {
  if (tls_.Active()) return tls_.Write(bytes, length);
  return CSimpleSocket::RawSend(bytes, length);
}

ssize_t CSmtpSend::RawRecv(char* buffer, std::size_t length) {
  if (tls_.Active()) return tls_.Read(buffer, length);
  return CSimpleSocket::RawRecv(buffer, length);
}

// Only the TLS layer is asked; this reports input it already holds, not the plain socket's
// readiness.
bool CSmtpSend::InputPending() const { return tls_.Pending(); }

void CSmtpSend::Trace(std::string_view text) { trace_.Verbose(text); }

// Checkpoints cost nothing unless the debug track writes to a path.
void CSmtpSend::Checkpoint(std::string_view name) {
  if (trace_.Path().empty()) return;
  std::string text = "[track] ";
  text += name;
  trace_.Verbose(text);
}

// The transcript exists only while Send runs with "log/smtpsendfilelog" above zero.
void CSmtpSend::LogCommand(std::string_view text) {
  if (session_log_) session_log_->Client(text);
}

void CSmtpSend::LogReply(std::string_view text) {
  if (session_log_) session_log_->Server(text);
}

// Address literals, or a missing "system/dnsserver", go to the base resolver. Otherwise the A and
// then the AAAA answers from that server are resolved one by one as numeric addresses and
// concatenated. name_unresolved_ is set from the final result on either path.
std::vector<SocketEndpoint> CSmtpSend::Resolve(const std::string& host, int port) {
  name_unresolved_ = false;
  const std::string server = Trim(config_.GetString("system/dnsserver"));
  unsigned char numeric[sizeof(in6_addr)];
  const bool literal = inet_pton(AF_INET, host.c_str(), numeric) == 1 || inet_pton(AF_INET6, host.c_str(), numeric) == 1;
  std::vector<SocketEndpoint> endpoints;
  if (server.empty() || literal) {
    endpoints = CSimpleSocket::Resolve(host, port);
  } else {
    // With a DNS server of its own the server must not ask the system resolver, or MX
    // hosts would resolve differently from the MX records themselves.
    std::vector<std::string> addresses;
    for (platform::DnsType type : {platform::DnsType::A, platform::DnsType::Aaaa}) {
      for (const platform::DnsRecord& record : platform::DnsQuery(host, type, server).records)
        addresses.push_back(record.text);
    }
    for (const std::string& address : addresses) {
      std::vector<SocketEndpoint> one = CSimpleSocket::Resolve(address, port);
      endpoints.insert(endpoints.end(), one.begin(), one.end());
    }
    // The lookups themselves set no socket error, so an empty result is given one here for the
    // caller's error text.
    if (endpoints.empty()) SetLastError(EHOSTUNREACH);
  }
  name_unresolved_ = endpoints.empty();
  return endpoints;
}

// For example, auth "a@x", sender "b@y" and forwarder "f@z" give "F:f@z/ a@x/ b@y". A sender equal
// to the authenticated user, ignoring case, is shown only once.
std::string CSmtpSend::SenderIdentity(const OutboundMessage& message) const {
  std::string identity = message.auth_user;
  if (!EqualsIgnoreCase(message.sender, message.auth_user)) {
    if (!identity.empty() && !message.sender.empty()) identity += "/ ";
    identity += message.sender;
  }
  if (!message.forwarder.empty()) identity = "F:" + message.forwarder + "/ " + identity;
  return identity;
}

// Reports whatever error_text_ holds at the call, so it must be set first.
void CSmtpSend::JournalFailure(const OutboundMessage& message, std::string_view reference) {
  root_.EventLog().RemoteDeliveryError(SenderIdentity(message), message.recipient, reference, error_text_);
}

// temporary_ starts true, so only a path that proves a failure permanent clears it. The return is
// true only when a host session succeeded.
bool CSmtpSend::Send(const OutboundMessage& message) {
  Trace("Parse authenticated user, sender and forwarder");
  temporary_ = true;
  error_text_.clear();
  last_reply_.clear();
  session_log_.reset();
  if (config_.GetInt("log/smtpsendfilelog") > 0) {
    session_log_ = std::make_unique<CTranscript>(root_.EventLog(), kTranscriptSmtpOut, "", true);
    session_log_->Begin();
    session_log_->Append("[" + message.sender + "]->[" + message.recipient + "]\r\n");
  }

  Trace("Parse remote domain");
  const std::size_t at = message.recipient.find('@');
  // The domain is the text after the first '@'. With no '@', or only blanks after it, the domain
  // is empty and the failure is permanent.
  domain_ = at == std::string::npos ? "" : Trim(message.recipient.substr(at + 1).substr(0, kMaxDomain));
  bool sent = false;
  if (HasControlBytes(message.sender) || HasControlBytes(message.recipient)) {
    // A line break in an address would let a queued file speak SMTP commands of its own.
    temporary_ = false;
    error_text_ = "invalid address";
    JournalFailure(message, message.reference);
  } else if (domain_.empty()) {
    temporary_ = false;
    error_text_ = "invalid domain";
    Trace("Invalid domain, return!");
    JournalFailure(message, message.reference);
    if (session_log_) session_log_->Append("invalid rcpt domain\r\n");
  } else if (ChooseRoute(message)) {
    Trace("Try to relay email to remote servers ...");
    Checkpoint("_SendAll");
    sent = TryHosts(message);
    Checkpoint("_SendAllEnd");
    Trace("Remote relay attemption completed");
    if (sent && session_log_) session_log_->Append("Message was sent successfully\r\n");
  }
  session_log_.reset();  // writes what is left of the dialogue
  return sent;
}

// Route priority: the caller's relay host, then the caller's host list, then the memo for the same
// domain, then the alias domain's option, then the external relay, then the MX lookup. Only the
// last three are memoized, and only when they yield hosts, so a failed lookup is repeated for the
// next recipient.
bool CSmtpSend::ChooseRoute(const OutboundMessage& message) {
  // One object serves a worker's recipients one after another: nothing of the last
  // recipient's route may carry over.
  host_list_.clear();
  relay_user_.clear();
  relay_password_.clear();
  external_server_ = false;
  a_record_fallback_ = false;
  dns_status_ = 0;
  if (message.relay_host) {
    Trace("Use specified " + *message.relay_host + " as relay server");
    host_list_ = *message.relay_host;
    if (session_log_) session_log_->Append("mta: " + host_list_ + "\r\n");
  } else if (!message.host_list.empty()) {
    host_list_ = message.host_list;
  } else if (route_memo_ && EqualsIgnoreCase(route_memo_->domain, domain_)) {
    Trace("Resolving mx record ...");
    host_list_ = route_memo_->host_list;
    relay_user_ = route_memo_->relay_user;
    relay_password_ = route_memo_->relay_password;
    external_server_ = route_memo_->external_server;
    a_record_fallback_ = route_memo_->a_record_fallback;
  } else {
    Trace("Resolving mx record ...");
    const std::string external = Trim(config_.GetString("smtpsend/delivery/externalserver"), " \r\n\t,");
    CStore& store = root_.MailStore()->Store();
    auto domain = CDomain::Open(store, domain_);
    if (domain && domain->get_IsAlias() != 0 && (domain->get_Flags() & 0x4) != 0) {
      host_list_ = Trim(domain->get_Option());
    } else if (!external.empty()) {
      host_list_ = external;
      relay_user_ = Trim(config_.GetString("smtpsend/delivery/user"));
      relay_password_ = Trim(config_.GetString("smtpsend/delivery/password"));
      external_server_ = true;
    } else {
      LookupMx(domain_);
    }
    if (!host_list_.empty())
      route_memo_ = RouteMemo{domain_, host_list_, relay_user_, relay_password_, external_server_, a_record_fallback_};
  }
  if (!host_list_.empty()) return true;
  Trace("No mx record found, return!");
  // For example, DNS status 3 gives "no mx record found 0x00000003".
  error_text_ = Hex32("no mx record found 0x%08x", static_cast<unsigned>(dns_status_));
  JournalFailure(message, message.reference);
  return false;
}

// When the domain has no MX records but resolves on port 25, the domain itself becomes the only
// host and a_record_fallback_ is set. When it does not resolve, a retry attempt turns the failure
// permanent.
void CSmtpSend::LookupMx(const std::string& domain) {
  const std::string server = Trim(config_.GetString("system/dnsserver"));
  platform::DnsAnswer answer = platform::DnsQuery(domain, platform::DnsType::Mx, server);
  dns_status_ = answer.status;
  if (answer.status == platform::kDnsNoRecords) {
    if (!Resolve(domain, 25).empty()) {
      host_list_ = domain;
      a_record_fallback_ = true;
      return;
    }
    if (retry_) temporary_ = false;
    return;
  }
  std::vector<std::pair<int, std::string>> records;
  bool null_mx = false;
  for (platform::DnsRecord& record : answer.records) {
    if (record.text.empty() || record.text == ".") null_mx = true;
    records.emplace_back(record.preference, std::move(record.text));
  }
  std::vector<std::string> hosts = SplitHostList(MxHostList(std::move(records)));
  // For example, 25 MX hosts keep only the first 20 of the list that MxHostList builds.
  if (hosts.size() > kMaxMxHosts) hosts.resize(kMaxMxHosts);
  // Each host is followed by ";", for example "mx1;mx2;".
  for (const std::string& host : hosts) host_list_ += host + ";";
  // A domain that publishes a null MX says it takes no mail at all: waiting will not help.
  if (host_list_.empty() && (answer.status == platform::kDnsNameError || answer.status == platform::kDnsInvalidName ||
                             null_mx))
    temporary_ = false;
}

// The "smtpsend/delivery/requiretls" setting forces TLS for everyone. Otherwise the owner is the
// first non-empty of the authenticated user, the forwarder and the sender. The owner's domain
// record is read only when its name differs exactly from the cached one.
bool CSmtpSend::RequireTlsFor(const OutboundMessage& message) {
  if (config_.GetInt("smtpsend/delivery/requiretls") > 0) return true;
  std::string owner = SenderIdentity(message);
  for (const std::string* candidate : {&message.auth_user, &message.forwarder, &message.sender}) {
    if (candidate->empty()) continue;
    owner = *candidate;
    break;
  }
  const std::string domain_name = DomainOfAddress(owner);
  if (domain_name.empty()) return false;
  if (!tls_only_sender_ || tls_only_sender_->first != domain_name) {
    auto domain = CDomain::Open(root_.MailStore()->Store(), domain_name);
    tls_only_sender_.emplace(domain_name, domain && (domain->get_Flags() & kDomainSendsTlsOnly) != 0);
  }
  return tls_only_sender_->second;
}

// The per-host flags are reset before each entry, because RunSession sets them. Each failed host
// is journalled on its own, with "MTA=\"host\";" prefixed to the error text.
bool CSmtpSend::TryHosts(const OutboundMessage& message) {
  const std::vector<std::string> entries = SplitHostList(host_list_);
  const int default_port = config_.GetInt("smtpsend/delivery/port");
  for (const std::string& entry : entries) {
    if (session_log_) session_log_->Append("start to connecting : " + entry + "\r\n");
    Trace("Ready to check " + entry + " and query connection cache ...");
    const OutboundHost host = ParseOutboundHost(entry, default_port);
    current_host_ = entry;
    const std::string mta = "MTA=\"" + entry + "\";";

    from_cache_ = UseCachedConnection(domain_, entry);
    recipient_refused_ = false;
    host_not_found_ = false;
    tls_attempted_ = false;
    require_tls_ = RequireTlsFor(message);
    try_tls_ = require_tls_ || config_.GetInt("smtpsend/delivery/tls") > 0;

    Trace("Start to send email with opened connection ...");
    if (RunSession(host, message)) {
      root_.EventLog().MessageSent(PeerAddress(), SenderIdentity(message), message.recipient, message.reference);
      Trace("Message was sent successfully.");
      OfferToCache(message, entry);
      return true;
    }
    Trace("Encounter error, detect error level later");
    // Both prefixes combine as "MTA=\"mx\";No MX record, A record used; " followed by the
    // session's error.
    if (a_record_fallback_) error_text_ = "No MX record, A record used; " + error_text_;
    Trace("server " + entry + ", err: " + error_text_);
    error_text_ = mta + error_text_;
    if (session_log_) session_log_->Append(error_text_ + "\r\n");
    JournalFailure(message, message.reference);

    // The stop rules are checked in this order. A cached connection ends the loop. A refused
    // recipient, or a permanent error, ends it unless every MX record is to be tried. An
    // unresolvable single host ends it and becomes permanent. Configuration can stop it after any
    // 4xx reply. Otherwise the next entry is tried.
    const bool try_all = config_.GetInt("smtpsend/delivery/tryallmxrecords") != 0;
    const char* stop = nullptr;
    if (from_cache_) {
      Trace("Cache mode is enabled, should not try next server, return!");
      CloseSocket();
      return false;
    } else if (!try_all && recipient_refused_) {
      stop = "Error with RCPT TO command, should not try next server, return!";
    } else if (host_not_found_ && entries.size() == 1) {
      temporary_ = false;
      stop = "Error with A server, should not try next server, return!";
    } else if (!try_all && !temporary_) {
      stop = "Permanent error, should not try next server, return!";
    } else if (config_.GetInt("smtpsend/delivery/nottry400error") >= 1 && seen_4xx_) {
      stop = "Temporal error, but configuration item sets not rety next, return!";
    }
    CloseSocket();
    if (stop != nullptr) {
      Trace(stop);
      return false;
    }
  }
  return false;
}

}  // namespace fm
