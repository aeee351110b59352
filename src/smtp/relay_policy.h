#pragma once
// Who may relay by address alone, and which clients sit on this machine or the local
// network. Both are decided once when a connection is accepted (the address cannot change
// during a session) and kept in SmtpClient.
//
// Thread-safety: pure functions over the shared configuration, callable from any thread.

#include <string_view>

namespace fm {

class CConfig;

// The loopback and RFC 1918 networks. Mail from them comes from the site's own machines,
// for which SPF and DNS blocklist answers say nothing.
inline constexpr std::string_view kPrivateClientList =
    "127.0.0.1\r\n10.0.0.0/8\r\n172.16.0.0/12\r\n192.168.0.0/16\r\n::1\r\n";

// "smtpd/relay/flag" 1: only addresses on "_smtpd_relay_ipaddress" (CIDR allowed) may
// relay. Any other value turns the list into a deny list: everyone else may relay, so an
// empty list with flag 0 opens relaying to all.
bool RelayAllowedByAddress(const CConfig& config, std::string_view ip);

// Whether `ip` is on kPrivateClientList.
bool IsPrivateClient(std::string_view ip);

}  // namespace fm
