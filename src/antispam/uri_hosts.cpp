/*
 * Finds the host names of links in message text and decides which deserve a blocklist lookup.
 * ExtractUriHosts scans for link starts, cuts each authority down to its host and keeps distinct
 * lower-case names. UriHostUsable and IsIpv4Host judge single hosts. RegistrablePart shortens a
 * host using two suffix lists and the label helpers.
 */
#include "antispam/uri_hosts.h"

#include <algorithm>
#include <unordered_set>

#include "core/text_util.h"

namespace fm {
namespace {

// Length bounds of a usable host; kMaxHost also drops overlong hosts during extraction.
constexpr std::size_t kMinHost = 4;
constexpr std::size_t kMaxHost = 125;

// What ends the authority part of a link ("user:password@host:port").
bool EndsHost(char c) {
  return std::string_view(" \t\r\n\v\f\"'<>()[]{}/?#;,!|\\`^").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) < 0x20;
}

// Whether `list` (one entry a line, blanks trimmed) holds `entry` without regard to case.
bool ListHolds(std::string_view list, std::string_view entry) {
  // The condition is <= so that a last line without a line break is still compared.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t stop = list.find('\n', start);
    if (stop == std::string_view::npos) stop = list.size();
    if (EqualsIgnoreCase(TrimView(list.substr(start, stop - start), " \t\r"), entry)) return true;
    start = stop + 1;
  }
  return false;
}

// The start of the last `labels` labels of `host` (0 when it has no more).
std::size_t LabelsStart(std::string_view host, int labels) {
  std::size_t at = host.size();
  for (int i = 0; i < labels; ++i) {
    const std::size_t dot = at == 0 ? std::string_view::npos : host.rfind('.', at - 1);
    if (dot == std::string_view::npos) return 0;
    at = dot;
  }
  // For "shop.example.co.uk" and 2 labels, the second dot from the right leads to the start of
  // "co.uk".
  return at + 1;
}

}  // namespace

std::vector<std::string> ExtractUriHosts(std::string_view text, std::size_t max_hosts) {
  std::vector<std::string> hosts;
  // A thousand links would otherwise cost half a million comparisons to keep them distinct.
  std::unordered_set<std::string> seen;
  std::size_t at = 0;
  while (hosts.size() < max_hosts && at < text.size()) {
    std::size_t start = std::string_view::npos;
    for (std::size_t i = at; i + 4 <= text.size(); ++i) {
      // Setting bit 0x20 lowers an ASCII letter, a cheap filter before the full prefix checks.
      const char c = text[i] | 0x20;
      if (c != 'h' && c != 'w') continue;
      const std::string_view rest = text.substr(i);
      if (StartsWithIgnoreCase(rest, "http://")) start = i + 7;
      else if (StartsWithIgnoreCase(rest, "https://")) start = i + 8;
      else if (StartsWithIgnoreCase(rest, "www.") && (i == 0 || EndsHost(text[i - 1]) || text[i - 1] == '='))
        start = i;
      if (start != std::string_view::npos) break;
    }
    if (start == std::string_view::npos) break;
    std::size_t end = start;
    while (end < text.size() && !EndsHost(text[end])) ++end;
    std::string_view host = text.substr(start, end - start);
    if (const std::size_t user = host.rfind('@'); user != std::string_view::npos) host.remove_prefix(user + 1);
    host = host.substr(0, host.find(':'));
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);  // a sentence's full stop
    // The next scan resumes after this authority, and always at least one character past its
    // start.
    at = std::max(end, start + 1);
    if (host.empty() || host.size() > kMaxHost) continue;
    std::string lower = ToLowerAscii(host);
    // Duplicates compare in lower case, and the first occurrence keeps its place.
    if (seen.insert(lower).second) hosts.push_back(std::move(lower));
  }
  return hosts;
}

bool UriHostUsable(std::string_view host) {
  return host.size() >= kMinHost && host.size() <= kMaxHost && host.front() != '.' && host.back() != '.' &&
         host.find_first_of(" \t\r\n+%:?/_,\\") == std::string_view::npos;
}

bool IsIpv4Host(std::string_view host) {
  int parts = 0;
  for (std::size_t start = 0; start <= host.size(); ++parts) {
    std::size_t stop = host.find('.', start);
    if (stop == std::string_view::npos) stop = host.size();
    const std::string_view part = host.substr(start, stop - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // The part has one to three digits here, so stoi cannot fail.
    if (std::stoi(std::string(part)) > 255) return false;
    start = stop + 1;
  }
  // Empty parts, a trailing dot or a fifth part fail: "1.2.3.4." ends on an empty part.
  return parts == 4;
}

std::string RegistrablePart(std::string_view host, std::string_view l2, std::string_view l3) {
  const std::string_view last_two = host.substr(LabelsStart(host, 2));
  const std::string_view last_one = host.substr(LabelsStart(host, 1));
  // A last label listed in `l2` forces two labels; otherwise a last pair listed in `l3` gives
  // three, so with "co.uk" in l3, "mail.example.co.uk" gives "example.co.uk". Hosts with fewer
  // labels come back whole.
  const int labels = !ListHolds(l2, last_one) && ListHolds(l3, last_two) ? 3 : 2;
  return std::string(host.substr(LabelsStart(host, labels)));
}

}  // namespace fm
