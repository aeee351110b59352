// Traffic rule lists are edited by hand and lock files can be cut short or edited; no
// text may crash the parsers or the resolution. Input: a rule list, a NUL, then the
// address (or IP) to resolve; the whole input is also read as a lock file.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/traffic_lock.h"
#include "security/traffic_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view list = input.substr(0, nul);
  const std::string_view subject = nul == std::string_view::npos ? std::string_view("u@a.test") : input.substr(nul + 1);

  const auto rules = fm::ParseTrafficRules(list);
  const fm::UserLimits user = fm::ResolveUserLimits(rules, subject);
  if (user.user_megabytes > fm::kMaxMegabytes || user.domain_megabytes > fm::kMaxMegabytes) std::abort();
  if (user.user_count < 0 || user.domain_count < 0) std::abort();
  const fm::IpLimits ip = fm::ResolveIpLimits(rules, subject);
  if (ip.megabytes > fm::kMaxMegabytes || ip.count < 0) std::abort();
  const fm::LockRecord record = fm::ParseLockFile(input);
  if (record.type != 0 && record.type != 1 && record.type != 2) std::abort();
  (void)fm::IsLockId(subject);
  return 0;
}
