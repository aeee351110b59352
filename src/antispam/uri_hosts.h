#pragma once
// The host names of the web links in a message's text, for the URI blocklist lookups:
// extraction, the skip rules and the cut of a host to the part a registry hands out.
//
// Thread-safety: pure functions; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

// Links looked at per message; a text with more yields its first hosts only.
inline constexpr std::size_t kMaxUriHostsExtracted = 1000;

// The distinct host names (lower case, in order of appearance, at most `max_hosts`) of
// the links in `text`: "http://", "https://" and "www." start a link; the authority runs
// to the first blank, control, quote, bracket, "/", "?", "#", ";", "," or "!"; user
// information before "@", a port after ":" and full stops at the end are dropped.
std::vector<std::string> ExtractUriHosts(std::string_view text, std::size_t max_hosts = kMaxUriHostsExtracted);

// Hosts shorter than 4 or longer than 125 characters, beginning or ending with ".", or
// holding any of " \t\r\n+%:?/_,\\" are never looked up.
bool UriHostUsable(std::string_view host);

// Whether `host` is a dotted IPv4 address.
bool IsIpv4Host(std::string_view host);

// `host` cut to two labels, or to three when its last two labels are an entry of `l3`
// (e.g. "co.uk"); an entry of `l2` (e.g. "com") keeps the two-label cut. Lists hold one
// suffix a line.
std::string RegistrablePart(std::string_view host, std::string_view l2, std::string_view l3);

}  // namespace fm
