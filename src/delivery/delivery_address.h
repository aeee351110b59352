#pragma once
// The delivery address table, "_smtpsend_delivery_ipaddress": which local address and
// HELO name mail from a given sender leaves with, so that a server with several public
// addresses can keep each customer's mail on that customer's address.
//
// One row per line: an address pattern (wildcards as everywhere: "*@example.com"), ":",
// then the bind IP and the host name separated by "/" ("192.0.2.10/mail.example.com");
// either part may be empty. Blank lines and lines starting with "#" or ";" are skipped.
// The first row whose pattern matches the address, without regard to case, answers.

#include <optional>
#include <string>
#include <string_view>

namespace fm {

struct BindAddress {
  std::string ip;    // local address to bind outgoing connections to
  std::string host;  // name to greet with
};

// The row for `address`, or nullopt when no row matches (or `address` is empty).
std::optional<BindAddress> LookupDeliveryAddress(std::string_view table, std::string_view address);

// "ip/host" as X-FMS-BINDIP carries it, split at the first "/".
BindAddress SplitBindAddress(std::string_view text);

// What a delivery can use: an IP that is empty or 61 characters or longer means any
// local address ("0.0.0.0"); a host name over 120 characters is dropped.
BindAddress UsableBindAddress(BindAddress address);

}  // namespace fm
