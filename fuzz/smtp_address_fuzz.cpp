// MAIL and RCPT arguments come straight from the client, so their clean-up must survive
// any bytes. The cleaned address is a piece of the argument and can never be longer than
// it, the parameters likewise, and an address the syntax rule accepts has exactly one
// "@" with a domain after it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/smtp_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string address = fm::CleanAddress(input);
  if (address.size() > input.size()) std::abort();
  if (input.find(':') == std::string_view::npos && !address.empty()) std::abort();
  if (fm::CleanAddress("FROM:" + address).size() > address.size()) std::abort();

  const std::string parameters = fm::AddressParameters(input);
  if (parameters.size() > input.size()) std::abort();
  if (input.find('>') == std::string_view::npos && !parameters.empty()) std::abort();

  for (std::string_view candidate : {std::string_view(address), input}) {
    const std::string_view domain = fm::DomainOf(candidate);
    if (domain.size() > candidate.size()) std::abort();
    if (!fm::IsValidAddress(candidate)) continue;
    if (std::count(candidate.begin(), candidate.end(), '@') != 1) std::abort();
    if (domain.empty() || candidate.size() > fm::kMaxAddressLength) std::abort();
  }
  return 0;
}
