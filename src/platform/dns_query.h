#pragma once
// One DNS question, asked and answered before the call returns. Delivery threads look up
// MX and address records, the SMTP service TXT (SPF, DKIM), PTR and blocklist records;
// each of them waits for its own answer, so a blocking call with a hard time limit is all
// they need. Every call uses a resolver of its own, so any number of threads may ask at
// once.

#include <string>
#include <string_view>
#include <vector>

namespace fm::platform {

// Status numbers callers react to (kept from the resolver interface the server was
// designed around, so the retry and bounce rules compare the same numbers).
inline constexpr int kDnsOk = 0;
inline constexpr int kDnsFormatError = 9001;
inline constexpr int kDnsServerFailure = 9002;  // SERVFAIL, refused, and any other failure
inline constexpr int kDnsNameError = 9003;      // NXDOMAIN
inline constexpr int kDnsNoRecords = 9501;      // the name exists, without records of that type
inline constexpr int kDnsInvalidName = 123;     // a name that cannot be asked for
inline constexpr int kDnsTimeout = 1460;

enum class DnsType { A = 1, Ptr = 12, Mx = 15, Txt = 16, Aaaa = 28 };

struct DnsRecord {
  // A/AAAA: the numeric address; MX: the exchange host, empty for a null MX ("."); PTR: the
  // host name; TXT: the strings of one record joined without a separator.
  std::string text;
  int preference = 0;  // MX only
};

struct DnsAnswer {
  int status = kDnsOk;
  std::vector<DnsRecord> records;  // in the order of the answer; empty unless status is kDnsOk
};

// Asks for the records of `type` at `name` (absolute; a trailing dot is allowed, search
// domains are never appended). `server` is the "system/dnsserver" setting: empty for the
// system's resolver configuration (/etc/resolv.conf), else an IPv4 address, optionally
// with ":port". A malformed setting gives kDnsServerFailure without asking anyone.
// A name that is empty, longer than 253 characters, has an empty label or one longer than
// 63, or holds a blank, a control or non-ASCII byte or a backslash gives kDnsInvalidName.
// Answers too large for UDP are fetched again over TCP. Returns within about `timeout_ms`
// in total, whatever the servers do.
DnsAnswer DnsQuery(std::string_view name, DnsType type, std::string_view server, int timeout_ms = 5000);

}  // namespace fm::platform
