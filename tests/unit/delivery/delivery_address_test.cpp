#include "delivery/delivery_address.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

TEST(DeliveryAddressTest, FirstMatchingRowAnswers) {
  // Comment lines, blank lines and a row without a colon are skipped. "*" is a wildcard, and the
  // value splits at '/' into IP and host, either of which may be empty.
  const std::string table =
      "# customers on their own address\r\n"
      "\r\n"
      "*@shop.example: 192.0.2.7/mx.shop.example\r\n"
      "boss@*: 2001:db8::5/\r\n"
      "no separator row\r\n"
      "*: /fallback.example\r\n";
  struct Case {
    const char* address;
    const char* ip;
    const char* host;
  };
  const Case cases[] = {
      {"Anna@SHOP.example", "192.0.2.7", "mx.shop.example"},
      {"boss@other.example", "2001:db8::5", ""},
      {"someone@else.example", "", "fallback.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<BindAddress> found = LookupDeliveryAddress(table, c.address);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ip, c.ip);
    EXPECT_EQ(found->host, c.host);
  }
  // An empty address gives no result even though the "*" row exists, and so does any address no
  // row matches.
  EXPECT_FALSE(LookupDeliveryAddress(table, ""));
  EXPECT_FALSE(LookupDeliveryAddress("*@shop.example: 1.2.3.4/x\r\n", "a@b.example"));
}

TEST(DeliveryAddressTest, UnusableBindAddressesFallBackToAnyAddress) {
  EXPECT_EQ(UsableBindAddress(SplitBindAddress("/")).ip, "0.0.0.0");
  EXPECT_EQ(UsableBindAddress(SplitBindAddress(std::string(61, '1') + "/h")).ip, "0.0.0.0");
  EXPECT_EQ(UsableBindAddress(SplitBindAddress(std::string(60, '1') + "/h")).ip, std::string(60, '1'));
  EXPECT_EQ(UsableBindAddress(SplitBindAddress("1.2.3.4/" + std::string(121, 'h'))).host, "");
  EXPECT_EQ(UsableBindAddress(SplitBindAddress("1.2.3.4/" + std::string(120, 'h'))).host, std::string(120, 'h'));
}

}  // namespace
}  // namespace fm
