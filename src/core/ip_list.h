#pragma once
// Address lists (allowed relays, banned hosts, trusted networks): whether a connecting
// IP address is on a list. Runs for every accepted connection, so it reads the list in
// place and allocates nothing.

#include <string_view>

namespace fm {

// 1 when `ip` (as text, e.g. "10.1.2.3" or "::1") matches an entry of `list`, else 0.
//
// Entries are separated by ",", LF or tab and trimmed of spaces, CR, LF, tabs, "," and
// ";"; empty entries and entries beginning with "//" (comments) are skipped. An empty list
// never matches. The first matching entry decides.
//
// An entry is a wildcard pattern ("192.168.*", "fe80::*", "127.0.0.1") compared with the
// whole ip without regard to case (see WildcardMatch). With `cidr`, an entry containing
// "/" is read as "a.b.c.d/n" instead: when the part before "/" or `ip` is not a dotted
// IPv4 address (exactly four decimal parts, each 0-255), the whole entry is compared as a
// wildcard pattern after all; when both addresses are equal the entry matches; otherwise
// the top n bits of both are compared. n is read like C's atoi ("abc" gives 0); n of 0 or
// below never matches (so "10.0.0.0/0" matches only 10.0.0.0 itself), n above 32 counts
// as 32. IPv6 networks are not understood: "fe80::/10" is only ever a literal pattern.
int MatchIPList(std::string_view ip, std::string_view list, bool cidr);

}  // namespace fm
