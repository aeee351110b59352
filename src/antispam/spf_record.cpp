/*
 * Reads SPF policy text without DNS: JoinSpfRecord turns TXT answers into one string of terms,
 * SpfTerms cuts it into views, and ParseSpfTerm classifies each view. Ip4Matches and ParseIpv4
 * test a client address against an ip4 network, and ReverseDottedIp reverses an address. Views
 * returned here point into the caller's string, which must outlive them.
 */
#include "antispam/spf_record.h"

#include "core/text_util.h"

namespace fm {

namespace {

// Joining and splitting both end a term at a blank or a tab.
constexpr std::string_view kTermSeparators = " \t";

// A domain the subset can ask for: macros ("%{i}") and CIDR suffixes are not supported,
// so terms carrying them are skipped rather than asked about under a wrong name.
bool PlainDomain(std::string_view domain) {
  return !domain.empty() && domain.find('%') == std::string_view::npos && domain.find('/') == std::string_view::npos;
}

// "name" alone, or "name:domain". Anything else ("name/24", "names") is not this term.
bool DomainTerm(std::string_view term, std::string_view name, std::string_view& domain) {
  if (!StartsWithIgnoreCase(term, name)) return false;
  const std::string_view rest = term.substr(name.size());
  if (rest.empty()) {
    domain = {};
    return true;
  }
  if (rest.front() != ':' || !PlainDomain(rest.substr(1))) return false;
  domain = rest.substr(1);
  return true;
}

// True only when `term` starts with `prefix` and the rest is a plain domain, so "include:" with
// nothing after it fails.
bool TargetTerm(std::string_view term, std::string_view prefix, std::string_view& target) {
  if (!StartsWithIgnoreCase(term, prefix)) return false;
  target = term.substr(prefix.size());
  return PlainDomain(target);
}

}  // namespace

const char* SpfResultName(int code) {
  switch (code) {
    case kSpfPass: return "pass";
    case kSpfFail: return "fail";
    case kSpfSoftFail: return "softfail";
    case kSpfNeutral: return "neutral";
    case kSpfPermError: return "permerror";
    case kSpfTempError: return "temperror";
    default: return "none";
  }
}

std::string JoinSpfRecord(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records) {
    text += record;
    text += ' ';
    // Each record is followed by a blank, so the search below always finds a separator and blank +
    // 1 never wraps: "v=spf1 a -all" becomes "v=spf1 a -all ", then "a -all ", then "a -all" once
    // trimmed.
    if (StartsWithIgnoreCase(text, "v=spf")) {
      const std::size_t blank = text.find_first_of(kTermSeparators);
      text.erase(0, blank + 1);
      break;
    }
  }
  return Trim(text);
}

std::vector<std::string_view> SpfTerms(std::string_view record) {
  std::vector<std::string_view> terms;
  std::size_t start = 0;
  for (std::size_t end = record.find_first_of(kTermSeparators); end != std::string_view::npos;
       end = record.find_first_of(kTermSeparators, start)) {
    const std::string_view term = TrimView(record.substr(start, end - start));
    // Consecutive blanks give empty runs, which are dropped: "a  -all " yields "a" and "-all".
    if (!term.empty()) terms.push_back(term);
    start = end + 1;
  }
  return terms;
}

SpfTerm ParseSpfTerm(std::string_view term) {
  SpfTerm parsed;
  // Checked before the qualifier is taken off, so "+redirect=x" or "-exp=x" fall through to the
  // mechanisms and end as kOther.
  if (StartsWithIgnoreCase(term, "v=spf") || StartsWithIgnoreCase(term, "exp=")) {
    parsed.kind = SpfTermKind::kVersion;
    return parsed;
  }
  if (StartsWithIgnoreCase(term, "redirect=")) {
    // A redirect= target with a macro or a slash, or no target at all, leaves kOther.
    if (TargetTerm(term, "redirect=", parsed.value)) parsed.kind = SpfTermKind::kRedirect;
    return parsed;
  }
  if (!term.empty() && std::string_view("+-~?").find(term.front()) != std::string_view::npos) {
    parsed.qualifier = term.front();
    term.remove_prefix(1);
  }
  parsed.mechanism = term;
  if (StartsWithIgnoreCase(term, "ip4:")) {
    // The network is not checked here; an empty one leaves kOther, and Ip4Matches rejects what is
    // not a dotted quad.
    parsed.value = term.substr(4);
    if (!parsed.value.empty()) parsed.kind = SpfTermKind::kIp4;
  } else if (DomainTerm(term, "mx", parsed.value)) {
    parsed.kind = SpfTermKind::kMx;
  } else if (DomainTerm(term, "ptr", parsed.value)) {
    parsed.kind = SpfTermKind::kPtr;
  } else if (EqualsIgnoreCase(term, "all")) {
    parsed.kind = SpfTermKind::kAll;
  } else if (DomainTerm(term, "a", parsed.value)) {
    parsed.kind = SpfTermKind::kA;
  } else if (TargetTerm(term, "include:", parsed.value)) {
    parsed.kind = SpfTermKind::kInclude;
  }
  return parsed;
}

bool ParseIpv4(std::string_view text, unsigned& address) {
  address = 0;
  int parts = 0;
  std::size_t at = 0;
  while (parts < 4) {
    if (at >= text.size()) return false;
    unsigned value = 0;
    std::size_t digits = 0;
    // Reading stops after four digits, so a long digit run cannot overflow `value`; four digits
    // are then rejected below.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    address = (address << 8) | value;
    if (++parts < 4) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  return at == text.size();
}

bool Ip4Matches(std::string_view client_ip, std::string_view network) {
  const std::size_t slash = network.find('/');
  if (slash == std::string_view::npos) return EqualsIgnoreCase(client_ip, network);
  const int bits = LeadingInt(network.substr(slash + 1));
  if (bits < 8) return false;
  unsigned client = 0;
  unsigned net = 0;
  if (!ParseIpv4(client_ip, client) || !ParseIpv4(network.substr(0, slash), net)) return false;
  if (client == net) return true;
  const unsigned mask = bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
  return (client & mask) == (net & mask);
}

std::string ReverseDottedIp(std::string_view ip) {
  std::string reversed;
  reversed.reserve(ip.size());
  std::size_t end = ip.size();
  while (true) {
    const std::size_t dot = ip.rfind('.', end == 0 ? 0 : end - 1);
    if (end == 0 || dot == std::string_view::npos) {
      reversed.append(ip.substr(0, end));
      break;
    }
    reversed.append(ip.substr(dot + 1, end - dot - 1)).push_back('.');
    end = dot;
  }
  return reversed;
}

}  // namespace fm
