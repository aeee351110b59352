/*
 * Runs an unauthenticated message's content through a fixed sequence of tests and returns the
 * first refusal, with its SMTP reply and journal text. Check first lets through trusted client
 * addresses, oversized messages and trusted senders. It then applies the recipients' own sender
 * rules, the header shape, the signature requirement, the subject and body word lists and the
 * number list. Finally it hands the decoded body to CheckUris. CheckUris picks up to kMaxLookups
 * hosts from links and asks each blocklist zone through Listed. Listed caches its answers per name
 * under cache_lock_, the only state that concurrent checks share.
 */
#include "antispam/content_check.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <unordered_set>

#include "antispam/uri_hosts.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/ip_list.h"
#include "core/pattern_match.h"
#include "core/text_util.h"
#include "mime/charsets.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "mime/html_text.h"
#include "mime/mime_codecs.h"
#include "mime/mime_structure.h"
#include "platform/regex.h"

namespace fm {
namespace {

// Floor in KB for the size above which content is not checked; a lower configured "avs/safesize"
// is raised to this.
constexpr std::uint64_t kMinSafeKb = 2048;
constexpr std::string_view kRegexStart = "{$r:";

// The entries of a list separated by any of `separators`, trimmed, empty ones dropped.
std::vector<std::string_view> Entries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> entries;
  // Runs one step past the end so the text after the last separator counts; ";a; ;b" split on ";"
  // yields "a" and "b", and an empty list yields nothing.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t stop = list.find_first_of(separators, start);
    if (stop == std::string_view::npos) stop = list.size();
    if (const std::string_view entry = TrimView(list.substr(start, stop - start), " \t\r\n"); !entry.empty())
      entries.push_back(entry);
    start = stop + 1;
  }
  return entries;
}

// The address of a From or Sender value: the text in angle brackets, else the value.
std::string HeaderAddress(std::string_view value) {
  // The last '<' and the last '>' are used, so "Bob <b@x>" gives "b@x"; without a '>' after the
  // '<', the whole value is trimmed of blanks and quotes instead.
  const std::size_t open = value.rfind('<');
  const std::size_t close = value.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    value = value.substr(open + 1, close - open - 1);
  return std::string(TrimView(value, " \t\r\n\"'"));
}

std::string DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  // Lower-cased text after the last '@'; an address without '@' gives an empty domain.
  return at == std::string_view::npos ? std::string() : ToLowerAscii(address.substr(at + 1));
}

ContentRefusal Refuse(std::string_view reply, std::string journal) {
  return ContentRefusal{std::string(reply), " - rejected - " + std::move(journal)};
}

// An answer of a URI blocklist: listed, not listed, or an answer that ends the look at
// this zone as not listed.
enum class UriAnswer { kListed, kNotListed, kStop };

UriAnswer Judge(const platform::DnsAnswer& answer) {
  // Any failed lookup counts as not listed.
  if (answer.status != platform::kDnsOk) return UriAnswer::kNotListed;
  for (const platform::DnsRecord& record : answer.records) {
    const std::string& ip = record.text;
    // Only answers in the 127. range count; the first such record decides, and later records are
    // not read.
    if (!ip.starts_with("127.")) continue;
    if (ip == "127.0.0.1" || ip == "127.0.0.0" || ip.ends_with(".255")) return UriAnswer::kStop;
    return UriAnswer::kListed;
  }
  return UriAnswer::kNotListed;
}

// The part's text in UTF-8, the form the word lists are written in. Text without a charset,
// or declared ASCII or UTF-8, is kept as its bytes: mislabelled 8-bit text is common and
// stays searchable that way.
std::string PartTextUtf8(std::string decoded, std::string_view content_type) {
  std::string charset;
  if (!GetParam(content_type, "charset", charset)) return decoded;
  const std::string_view name = TrimView(charset);
  if (name.empty() || EqualsIgnoreCase(name, "us-ascii") || EqualsIgnoreCase(name, "utf-8") ||
      EqualsIgnoreCase(name, "utf8"))
    return decoded;
  std::string utf8;
  // When the conversion fails, the original bytes are kept.
  return ConvertToUtf8(decoded, name, utf8) ? utf8 : decoded;
}

}  // namespace

std::string MessageBodyText(std::string_view message) {
  std::string text;
  // Each leaf part is handled on its own; leaves whose header has no end are skipped.
  for (const MimeLeaf& leaf : ParseMimeStructure(message).leaves) {
    const std::size_t end = leaf.offset + leaf.length;
    const std::size_t body_start = MimeBodyStart(message, leaf.offset, end);
    if (body_start == std::string_view::npos) continue;
    const std::string_view header = message.substr(leaf.offset, body_start - leaf.offset);
    // Preset so that a part with no Content-Type counts as plain text.
    std::string type = "text/plain";
    GetHeader(header, "Content-Type", type);
    std::string disposition;
    GetHeader(header, "Content-Disposition", disposition);
    // Parts marked as attachments never reach the word tests, whatever their type.
    if (StartsWithIgnoreCase(TrimView(disposition), "attachment")) continue;
    // Parameters after ';' are cut off before the media type is compared, ignoring case.
    const std::string_view media = TrimView(std::string_view(type).substr(0, type.find(';')));
    const bool html = EqualsIgnoreCase(media, "text/html");
    if (!html && !EqualsIgnoreCase(media, "text/plain")) continue;
    std::string encoding;
    GetHeader(header, "Content-Transfer-Encoding", encoding);
    const std::string decoded =
        PartTextUtf8(DecodeTransferEncoding(message.substr(body_start, end - body_start), encoding), type);
    // Separates the text of consecutive parts with CRLF.
    if (!text.empty()) text += "\r\n";
    text += html ? HtmlToText(decoded) : decoded;
  }
  return text;
}

std::string NormaliseNumbers(std::string_view text) {
  // A table, not a search of the character list per byte: the body may be megabytes.
  static constexpr std::array<bool, 256> kDropped = [] {
    std::array<bool, 256> dropped{};
    for (const char c : std::string_view(" \t\r\n+:.-/()")) dropped[static_cast<unsigned char>(c)] = true;
    return dropped;
  }();
  // Filled in one pass and shrunk afterwards, so "+1 (555) 123-4567" becomes "15551234567".
  std::string out(text.size(), '\0');
  std::size_t kept = 0;
  for (const char c : text)
    if (!kDropped[static_cast<unsigned char>(c)]) out[kept++] = c;
  out.resize(kept);
  return out;
}

bool WordEntryMatches(std::string_view entry, std::string_view text) {
  if (entry.starts_with(kRegexStart) && entry.ends_with("}") && entry.size() > kRegexStart.size()) {
    const std::string_view expression = entry.substr(kRegexStart.size(), entry.size() - kRegexStart.size() - 1);
    // The expression is compiled again on every call; an expression that does not compile matches
    // nothing.
    const std::optional<platform::Regex> regex = platform::Regex::Compile(expression, true);
    return regex && regex->Search(text);
  }
  // Any other entry is matched as a wildcard pattern against the whole text.
  return WildcardMatch(entry, text);
}

bool HeaderWellFormed(std::string_view header) {
  // A NUL anywhere in the view fails it at once.
  if (header.find('\0') != std::string_view::npos) return false;
  bool first = true;
  for (std::size_t at = 0; at < header.size();) {
    const std::size_t next = MimeNextLine(header, at, header.size());
    std::string_view line = header.substr(at, next - at);
    at = next;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the empty line that ends the header
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line is valid only after a field line; as the first line it fails the header.
      if (first) return false;
      continue;
    }
    first = false;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    // The name must be printable ASCII without blanks: "Subject : x" fails on the space before the
    // colon.
    for (const char c : line.substr(0, colon))
      if (c <= ' ' || c > '~') return false;
  }
  return true;
}

CContentCheck::CContentCheck(const CConfig& config, CEventLog& log, RecipientRule recipient_rule, Resolver resolver,
                             Seconds now)
    : config_(config), log_(log), recipient_rule_(std::move(recipient_rule)), resolver_(std::move(resolver)),
      now_(std::move(now)) {
  // Without an injected resolver, an A query to the given server is used; without a clock, the
  // system time is used.
  if (!resolver_) {
    resolver_ = [](std::string_view name, std::string_view server) {
      return platform::DnsQuery(name, platform::DnsType::A, server);
    };
  }
  if (!now_) now_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

std::optional<ContentRefusal> CContentCheck::Check(const ContentMessage& message) {
  // The trusted client list is checked before anything else, so those clients skip every test.
  if (MatchIPList(message.client_ip, config_.GetString("_avs_trustedip"), true) != 0) return std::nullopt;
  const std::uint64_t safe_kb =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(config_.GetInt("avs/safesize"), 0)), kMinSafeKb);
  if (message.size > safe_kb * 1024) return std::nullopt;

  const std::size_t body_start = MimeBodyStart(message.text, 0, message.text.size());
  // Without an empty line, the whole text is treated as header.
  const std::string_view header =
      message.text.substr(0, body_start == std::string_view::npos ? message.text.size() : body_start);
  // The null sender is matched against the trust lists as "<>".
  const std::string sender = message.sender.empty() ? std::string("<>") : std::string(message.sender);
  const std::string from = HeaderAddress(HeaderValue(header, "From"));
  const std::string trusted_from = config_.GetString("_avs_trustedfrom");
  // A trusted envelope sender or a trusted From address is enough to let the message through.
  if (MatchIPList(sender, trusted_from, false) != 0 || (!from.empty() && MatchIPList(from, trusted_from, false) != 0))
    return std::nullopt;

  if (recipient_rule_ && message.recipients != nullptr) {
    // Recipients are asked in order, and the first rule other than kNone decides for the whole
    // message, so a trusting recipient listed first lets the message through even if a later one
    // blocks the sender.
    for (const std::string& recipient : *message.recipients) {
      switch (recipient_rule_(recipient, sender)) {
        case RecipientSenderRule::kTrusted: return std::nullopt;
        case RecipientSenderRule::kExclusive:
          return Refuse("550 Sender address is not in recipient contacts or trusted email address\r\n",
                        "user exclusive anti-spam");
        case RecipientSenderRule::kUserBlocked:
          return Refuse("550 suspicious spam content - #1.5 header\r\n", "user block list");
        case RecipientSenderRule::kDomainBlocked:
          return Refuse("550 suspicious spam content - #1.6 header\r\n", "domain block list");
        case RecipientSenderRule::kNone: break;
      }
    }
  }

  // Only tested when the setting is positive.
  if (config_.GetInt("avs/checkheader") > 0 && !HeaderWellFormed(header))
    return Refuse("550 suspicious spam content - #1 header\r\n", "bad email headers");

  if (config_.GetInt("avs/dkim/enabled") > 0) {
    std::string signer = HeaderAddress(HeaderValue(header, "Sender"));
    // The Sender field names the signer when present; otherwise the From address does.
    if (signer.empty()) signer = from;
    const std::string domain = DomainOf(signer);
    std::string ignored;
    // Refused only when the domain is on the list and neither signature field is present; the
    // signatures themselves are not verified here.
    if (!domain.empty() && MatchAnyPattern(config_.GetString("_avs_dkim_domain"), domain) &&
        !GetHeader(header, "DKIM-Signature", ignored) && !GetHeader(header, "DomainKey-Signature", ignored))
      return Refuse("550 suspicious spam content - dkim or domainkeys required\r\n", "dkim or domainkeys required");
  }

  // Encoded words are decoded first, so entries match the subject as displayed.
  const std::string subject = DecodeWords(HeaderValue(header, "Subject"));
  const std::string subject_words = config_.GetString("_avs_subject_words");
  // Entries are one per line; the first match refuses and is named in the journal.
  for (const std::string_view entry : Entries(subject_words, "\r\n"))
    if (WordEntryMatches(entry, subject))
      return Refuse("550 suspicious spam content - #1 filter\r\n", "subject: " + std::string(entry));

  const std::string body = MessageBodyText(message.text);
  const std::string body_words = config_.GetString("_avs_body_words");
  for (const std::string_view entry : Entries(body_words, "\r\n"))
    if (WordEntryMatches(entry, body))
      return Refuse("550 suspicious spam content - #2 filter\r\n", "body: " + std::string(entry));

  const std::string number_list = config_.GetString("_avs_number_bl");
  const std::vector<std::string_view> numbers = Entries(number_list, ";,");
  // A list with more than kMaxNumbers entries is skipped as a whole, not cut short.
  if (!numbers.empty() && numbers.size() <= kMaxNumbers) {
    const std::string digits = NormaliseNumbers(body);
    for (const std::string_view entry : numbers) {
      // Entries are normalised like the body, so "555-1234" finds "555 12 34" in the text; an
      // entry made only of dropped characters is ignored.
      const std::string wanted = NormaliseNumbers(entry);
      if (!wanted.empty() && digits.find(wanted) != std::string::npos)
        return Refuse("550 suspicious spam content - #3 filter\r\n", "black number: " + std::string(entry));
    }
  }
  return CheckUris(message, body);
}

std::optional<ContentRefusal> CContentCheck::CheckUris(const ContentMessage& message, std::string_view body) {
  // The URI blocklist test is off unless "surbl/enabled" is at least 1.
  if (config_.GetInt("surbl/enabled") < 1) return std::nullopt;
  const std::string disabled = config_.GetString("_surbl_disableddomains");
  // If any recipient's domain matches the disabled list, no URI lookups are made for the whole
  // message.
  if (message.recipients != nullptr && !TrimView(disabled, " \t\r\n").empty()) {
    for (const std::string& recipient : *message.recipients)
      if (MatchAnyPattern(disabled, DomainOf(recipient))) return std::nullopt;
  }
  const std::string zones_list = config_.GetString("_surbl_servers");
  const std::vector<std::string_view> zones = Entries(zones_list, "\r\n,;");
  if (zones.empty()) return std::nullopt;
  const std::string trusted_ip = config_.GetString("_rbls_trustedip");
  const std::string trusted_domain = config_.GetString("_avs_trusteddomain");
  const std::string l2 = config_.GetString("_surbl_domain_l2");
  const std::string l3 = config_.GetString("_surbl_domain_l3");

  std::vector<std::string> lookups;
  // Many links cut to the same registrable name; each is judged against the trust lists once.
  std::unordered_set<std::string> judged;
  for (const std::string& found : ExtractUriHosts(body)) {
    // Only hosts kept for lookup count toward the cap of kMaxLookups; skipped links do not.
    if (lookups.size() >= kMaxLookups) break;
    if (!UriHostUsable(found)) continue;
    std::string host = found;
    if (IsIpv4Host(host)) {
      if (!judged.insert(host).second) continue;
      if (MatchIPList(host, "127.0.0.0/8\r\n192.168.0.0/16", true) != 0 || MatchIPList(host, trusted_ip, true) != 0)
        continue;
    } else {
      // Names are cut to their registrable part using the "_surbl_domain_l2" and
      // "_surbl_domain_l3" lists, so several links under one name give a single lookup.
      host = RegistrablePart(host, l2, l3);
      // A name is marked as judged before the trust test, so a trusted name met again is skipped
      // without a second match.
      if (!judged.insert(host).second || MatchAnyPattern(trusted_domain, host)) continue;
    }
    lookups.push_back(std::move(host));
  }
  for (const std::string& host : lookups) {
    // Hosts are tried in link order, each against every zone in list order; the first listing
    // refuses, so later hosts and zones are not asked.
    for (const std::string_view zone : zones) {
      bool cached = false;
      if (!Listed(host, std::string(zone), cached)) continue;
      // The log line names the zone and marks an answer that came from the cache.
      log_.Blocklist(message.client_ip, message.sender.empty() ? "<>" : message.sender,
                     "URI BAD: " + host + " list on " + std::string(zone) + (cached ? " (cache)" : ""));
      return Refuse("550 suspicious spam content - #URI filter\r\n", "URI black list: " + host);
    }
  }
  return std::nullopt;
}

bool CContentCheck::Listed(const std::string& host, const std::string& zone, bool& cached) {
  // The query name is the host followed by the zone: "example.com" in zone "bl.test" asks for
  // "example.com.bl.test".
  const std::string name = host + "." + zone;
  const std::int64_t now = now_();
  {
    std::lock_guard guard(cache_lock_);
    if (auto found = cache_.find(name); found != cache_.end()) {
      // Listed answers are kept for 12 hours (43200 s) and not-listed ones for 10 minutes; an
      // expired entry is dropped and asked again.
      const std::int64_t age = found->second.listed ? kListedSeconds : kCleanSeconds;
      if (now - found->second.stored <= age) {
        cached = true;
        return found->second.listed;
      }
      cache_.erase(found);
    }
  }
  // The lock is not held during the query, so two workers may ask for the same name at once; the
  // later store wins.
  const platform::DnsAnswer answer = resolver_(name, config_.GetString("system/dnsserver"));
  const bool listed = Judge(answer) == UriAnswer::kListed;
  // Answers that met a DNS error are not kept, so the next message asks again.
  if (answer.status == platform::kDnsOk || answer.status == platform::kDnsNameError ||
      answer.status == platform::kDnsNoRecords) {
    std::lock_guard guard(cache_lock_);
    // At kMaxCached entries the whole cache is emptied, rather than single entries being evicted.
    if (cache_.size() >= kMaxCached) cache_.clear();
    cache_[name] = Cached{listed, now};
  }
  return listed;
}

}  // namespace fm
