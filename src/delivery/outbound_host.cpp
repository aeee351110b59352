#include "delivery/outbound_host.h"

#include <algorithm>
#include <charconv>

#include "core/text_util.h"

namespace fm {
namespace {

// Around a user or a password: a stray "/" is a separator typed twice, never a character
// of the login.
constexpr std::string_view kLoginTrim = " /\t";
constexpr int kMaxPort = 65535;

// The port an entry names, or `default_port` when the text is not a whole number from 1
// to 65535: a typo must not send mail to port 0 or to a port the text did not name.
int PortOr(std::string_view text, int default_port) {
  int port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || stop != end || port < 1 || port > kMaxPort) return default_port;
  return port;
}

}  // namespace

OutboundHost ParseOutboundHost(std::string_view entry, int default_port) {
  entry = TrimView(entry);
  OutboundHost parsed;
  parsed.entry = std::string(entry);
  const std::size_t slash = entry.find('/');
  const std::string_view address = entry.substr(0, slash);
  const std::size_t blank = address.find_first_of(" \t");
  parsed.host = Trim(address.substr(0, blank));
  parsed.port = blank == std::string_view::npos ? default_port : PortOr(TrimView(address.substr(blank)), default_port);
  if (slash != std::string_view::npos) {
    const std::string_view login = entry.substr(slash + 1);
    const std::size_t separator = login.find('/');
    parsed.user = Trim(login.substr(0, separator), kLoginTrim);
    if (separator != std::string_view::npos) parsed.password = Trim(login.substr(separator + 1), kLoginTrim);
  }
  return parsed;
}

std::vector<std::string> SplitHostList(std::string_view list) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    const std::size_t separator = list.find_first_of(";,");
    const std::string_view entry = TrimView(list.substr(0, separator));
    if (!entry.empty()) entries.emplace_back(entry);
    list = separator == std::string_view::npos ? std::string_view() : list.substr(separator + 1);
  }
  return entries;
}

std::string MxHostList(std::vector<std::pair<int, std::string>> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string list;
  for (const auto& [preference, exchange] : records) {
    if (exchange.empty() || exchange == ".") continue;
    list.append(exchange).append(1, ';');
  }
  return list;
}

}  // namespace fm
