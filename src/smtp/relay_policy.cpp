/*
 * Answers two questions from IP lists: whether configuration lets a client relay by its address,
 * and whether the client is on the fixed private-network list.
 */
#include "smtp/relay_policy.h"

#include "core/config.h"
#include "core/ip_list.h"

namespace fm {

bool RelayAllowedByAddress(const CConfig& config, std::string_view ip) {
  const bool listed = MatchIPList(ip, config.GetString("_smtpd_relay_ipaddress"), true) != 0;
  return config.GetInt("smtpd/relay/flag") == 1 ? listed : !listed;
}

bool IsPrivateClient(std::string_view ip) { return MatchIPList(ip, kPrivateClientList, true) != 0; }

}  // namespace fm
