// Message bodies are written by whoever sends the mail, so link extraction, the host skip
// rules and the registry cut must survive any bytes: hosts stay bounded in number and
// length and every cut host is a suffix of its host.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "antispam/uri_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hosts = fm::ExtractUriHosts(text, 50);
  if (hosts.size() > 50) std::abort();
  for (const std::string& host : hosts) {
    if (host.empty() || host.size() > 125) std::abort();
    fm::UriHostUsable(host);
    fm::IsIpv4Host(host);
    const std::string cut = fm::RegistrablePart(host, "com\nnet", "co.uk\ncom.au");
    if (!std::string_view(host).ends_with(cut)) std::abort();
  }
  return 0;
}
