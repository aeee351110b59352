#include "smtp/smtp_address.h"

#include <algorithm>

#include "core/text_util.h"

namespace fm {

namespace {

// Clients quote addresses in more ways than RFC 5321 allows ("<'a@b.c'>", "< a@b.c >");
// everything of that kind around the address is dropped.
constexpr std::string_view kAddressTrim = "<> \r\n\t'";

}  // namespace

std::string CleanAddress(std::string_view argument) {
  const std::size_t colon = argument.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view text = argument.substr(colon + 1);

  if (const std::size_t open = text.find('<'); open != std::string_view::npos) {
    text = text.substr(open + 1);
    if (const std::size_t close = text.find('>'); close != std::string_view::npos)
      text = text.substr(0, close);
  }
  // "@relay1,@relay2:user@host": the route names hosts the mail already passed; only
  // the mailbox after it is the address.
  if (const std::size_t route_end = text.rfind(':'); route_end != std::string_view::npos)
    text = text.substr(route_end + 1);

  return std::string(TrimView(text, kAddressTrim));
}

std::string AddressParameters(std::string_view argument) {
  const std::size_t close = argument.find('>');
  if (close == std::string_view::npos) return {};
  return Trim(argument.substr(close + 1));
}

bool IsValidAddress(std::string_view address) {
  if (address.size() < kMinAddressLength || address.size() > kMaxAddressLength) return false;
  if (address.front() == '\'') return false;
  if (address.find_first_of(" <>\"\t") != std::string_view::npos) return false;
  if (std::count(address.begin(), address.end(), '@') != 1) return false;
  const std::size_t at = address.find('@');
  if (at == 0 || at + 1 >= address.size()) return false;
  return address.find('\'', at) == std::string_view::npos;
}

std::string_view DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return address.substr(at + 1);
}

}  // namespace fm
