#pragma once
// The hosts a remote delivery tries, in order: a configured relay list, the delivery host a
// message names for itself, or the mail exchangers of the recipient's domain. All of them
// arrive as one host list text, so the client reads a relay and an MX answer alike.
//
// A host list holds entries separated by ";" or ","; empty entries are skipped. One entry:
//   host [port] [/user/password]
// The host and the port are separated by the first blank or tab; a missing port, or one
// that is not a number from 1 to 65535, means the configured default port. User and
// password log in to a relay that wants authentication.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm {

struct OutboundHost {
  std::string entry;  // the entry text as given, trimmed: what journals and reports name
  std::string host;
  int port = 0;
  std::string user;  // empty: no login
  std::string password;
};

// Reads one entry of a host list; `default_port` stands in for a missing or unusable port.
OutboundHost ParseOutboundHost(std::string_view entry, int default_port);

// The entries of a host list in order, trimmed of blanks, CR, LF and tabs; empty ones dropped.
std::vector<std::string> SplitHostList(std::string_view list);

// The host list for the MX records of a domain, (preference, exchange) in the order DNS
// gave them: the most preferred first, and among equal preferences the DNS order, since
// the name server's rotation is how a domain spreads its load over equal exchangers. Each
// exchange is followed by ";". An empty exchange or "." (a null MX: the domain takes no
// mail) is left out.
std::string MxHostList(std::vector<std::pair<int, std::string>> records);

}  // namespace fm
