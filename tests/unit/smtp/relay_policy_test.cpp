/*
 * Checks whether a client address counts as private, and whether it may relay according to the
 * configured address list. smtpd/relay/flag decides how _smtpd_relay_ipaddress is read: with 1 it
 * lists the clients that may relay, with 0 or 2 those that may not.
 */
#include "smtp/relay_policy.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

TEST(RelayPolicyTest, PrivateClients) {
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.5.5", "::1"})
    EXPECT_TRUE(IsPrivateClient(ip)) << ip;
  for (const char* ip : {"127.0.0.2", "11.0.0.1", "172.32.0.1", "192.169.0.1", "8.8.8.8", "fe80::1", ""})
    EXPECT_FALSE(IsPrivateClient(ip)) << ip;
}

// Each test gets its own config under a temporary folder, so settings made in one test do not
// carry over.
class RelayDecisionTest : public ::testing::Test {
 protected:
  test::TempFolder home_;
  CConfig config_{home_ / "prog", CConfig::LoadMode::kLoadOnly};
};

// Entries may be a CIDR range or a single address, separated by CRLF; under flag 1 an empty list
// lets nobody relay.
TEST_F(RelayDecisionTest, FlagOneAllowsOnlyTheList) {
  config_.SetInt("smtpd/relay/flag", 1, false);
  config_.SetString("_smtpd_relay_ipaddress", "192.0.2.0/24\r\n198.51.100.7", false);
  EXPECT_TRUE(RelayAllowedByAddress(config_, "192.0.2.44"));
  EXPECT_TRUE(RelayAllowedByAddress(config_, "198.51.100.7"));
  EXPECT_FALSE(RelayAllowedByAddress(config_, "198.51.100.8"));
  config_.SetString("_smtpd_relay_ipaddress", "", false);
  EXPECT_FALSE(RelayAllowedByAddress(config_, "192.0.2.44"));
}

// Under flag 0 or 2 the list names the clients that are refused, and an empty list refuses nobody.
TEST_F(RelayDecisionTest, OtherFlagsDenyOnlyTheList) {
  config_.SetInt("smtpd/relay/flag", 0, false);
  config_.SetString("_smtpd_relay_ipaddress", "", false);
  EXPECT_TRUE(RelayAllowedByAddress(config_, "203.0.113.9"));  // empty list: everyone may relay
  config_.SetString("_smtpd_relay_ipaddress", "203.0.113.0/24", false);
  EXPECT_FALSE(RelayAllowedByAddress(config_, "203.0.113.9"));
  EXPECT_TRUE(RelayAllowedByAddress(config_, "198.51.100.1"));
  config_.SetInt("smtpd/relay/flag", 2, false);
  EXPECT_FALSE(RelayAllowedByAddress(config_, "203.0.113.9"));
}

}  // namespace
}  // namespace fm
