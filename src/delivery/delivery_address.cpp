/*
 * Finds the bind IP and HELO name for a sender in the delivery address table, splits an "ip/host"
 * value, and clamps a bind address to what a delivery can use.
 */
#include "delivery/delivery_address.h"

#include "core/pattern_match.h"
#include "core/text_util.h"

namespace fm {
namespace {

constexpr std::size_t kMaxBindIp = 60;
constexpr std::size_t kMaxBindHost = 120;

}  // namespace

std::optional<BindAddress> LookupDeliveryAddress(std::string_view table, std::string_view address) {
  address = TrimView(address);
  if (address.empty()) return std::nullopt;
  while (!table.empty()) {
    const std::size_t eol = table.find('\n');
    const std::string_view row = TrimView(table.substr(0, eol), " \t\r\n");
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    if (row.empty() || row.front() == '#' || row.front() == ';') continue;
    // Patterns hold no ":", IPv6 bind addresses do: the first one separates.
    const std::size_t colon = row.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view pattern = TrimView(row.substr(0, colon), " \t");
    // The first matching row wins, and everything after its first colon is split. "*@example.com:
    // 2001:db8::1/mail.example.com" gives ip "2001:db8::1" and host "mail.example.com".
    if (!pattern.empty() && WildcardMatch(pattern, address, false)) return SplitBindAddress(row.substr(colon + 1));
  }
  return std::nullopt;
}

BindAddress SplitBindAddress(std::string_view text) {
  const std::size_t slash = text.find('/');
  BindAddress split;
  split.ip = std::string(TrimView(text.substr(0, slash), " \t\r\n"));
  // Without a "/" the whole text is the IP and the host stays empty.
  if (slash != std::string_view::npos) split.host = std::string(TrimView(text.substr(slash + 1), " \t\r\n"));
  return split;
}

BindAddress UsableBindAddress(BindAddress address) {
  // Oversized or empty values fall back rather than fail, so a bad row never stops delivery.
  if (address.ip.empty() || address.ip.size() > kMaxBindIp) address.ip = "0.0.0.0";
  if (address.host.size() > kMaxBindHost) address.host.clear();
  return address;
}

}  // namespace fm
