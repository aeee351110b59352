/*
 * Splits an address list into entries in place and tests the IP against each one in turn. An entry
 * is tried as a wildcard pattern or, with cidr, as an IPv4 network with a prefix length.
 */
#include "core/ip_list.h"

#include <cstdint>
#include <optional>

#include "core/pattern_match.h"
#include "core/text_util.h"

namespace fm {
namespace {

constexpr std::string_view kEntrySeparators = ",\n\t";
constexpr std::string_view kEntryTrim = " \r\n\t,;";

// Dotted IPv4 as a host-order number, so that "top n bits" is a plain shift. Leading
// zeros are accepted as decimal ("010" is 10); signs, blanks and empty parts are not.
std::optional<uint32_t> ParseDottedIPv4(std::string_view text) {
  uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    uint32_t part = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      // Checked after every digit, so part never overflows: "256" fails at its third digit, while
      // "0010" is read as 10.
      if (part > 255) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    address = (address << 8) | part;
    if (++parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

bool EntryMatches(std::string_view ip, std::string_view entry, bool cidr) {
  const std::size_t slash = cidr ? entry.find('/') : std::string_view::npos;
  if (slash == std::string_view::npos) return WildcardMatch(entry, ip);
  const auto network = ParseDottedIPv4(entry.substr(0, slash));
  const auto address = ParseDottedIPv4(ip);
  if (!network || !address) return WildcardMatch(entry, ip);
  // Tested before the prefix length, so an identical address matches even with /0 or /abc.
  if (*network == *address) return true;
  int32_t bits = LeadingInt(entry.substr(slash + 1));
  if (bits <= 0) return false;
  if (bits > 32) bits = 32;
  const uint32_t mask = ~uint32_t{0} << (32 - bits);
  return (*network & mask) == (*address & mask);
}

}  // namespace

int MatchIPList(std::string_view ip, std::string_view list, bool cidr) {
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(kEntrySeparators);
    std::string_view entry = TrimView(list.substr(0, end), kEntryTrim);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty() || entry.starts_with("//")) continue;
    if (EntryMatches(ip, entry, cidr)) return 1;
  }
  return 0;
}

}  // namespace fm
