/*
 * Checks CTrafficManager, which records sent mail per sender and address on an injected clock and
 * says whether a further message would go over a per-user, per-domain or per-address limit in a
 * sliding window. It also checks the lock-id and lock-file helpers, and COutboundDeliveryLimits,
 * which caps running deliveries and per-window sends for each bind address and recipient domain.
 * Settings are changed with SetString after construction and take effect on the next call.
 */
#include "security/traffic_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/event_log.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// A manager on a clock the test moves; no mail store, so no lock is applied.
class TrafficManagerTest : public testing::Test {
 protected:
  TrafficManagerTest() {
    std::filesystem::create_directories(home_ / "conf");
    config_ = std::make_unique<CConfig>(home_.path(), CConfig::LoadMode::kLoadOnly);
    config_->SetString("traffic/enabled", "1", false);
    // The interval is in minutes: the tests move the clock by 15 * 60 seconds to age an entry out.
    config_->SetString("traffic/interval", "15", false);
    log_ = std::make_unique<CEventLog>(*config_);
    // The clock lambda reads now_, so tests move time by changing that field.
    traffic_ = std::make_unique<CTrafficManager>(*config_, *log_, nullptr, home_.path(), [this] { return now_; });
  }

  void Send(const char* user, const char* recipient, std::uint32_t size = 100, const char* ip = "127.0.0.1") {
    // Both sender arguments get the same user; an empty user stands for unauthenticated mail,
    // which only the address limits count.
    traffic_->Record(ip, user, user, recipient, size);
  }

  test::TempFolder home_;
  std::int64_t now_ = 1'000'000;
  std::unique_ptr<CConfig> config_;
  std::unique_ptr<CEventLog> log_;
  std::unique_ptr<CTrafficManager> traffic_;
};

TEST_F(TrafficManagerTest, UserCountSlidesOutOfTheWindow) {
  config_->SetString("_traffic_user_rule", "*@*: 3\r\n", false);
  for (int i = 0; i < 3; ++i) Send("u@a.test", "r@b.test");
  EXPECT_FALSE(traffic_->CheckUser("u@a.test", 0, 0));
  Send("u@a.test", "r@b.test");
  EXPECT_TRUE(traffic_->CheckUser("u@a.test", 0, 0));
  EXPECT_FALSE(traffic_->CheckUser("other@c.test", 0, 0));
  now_ += 15 * 60;  // an entry exactly the window old no longer counts
  EXPECT_FALSE(traffic_->CheckUser("u@a.test", 0, 0));
  traffic_->SweepEntries();
  EXPECT_EQ(traffic_->EntryCount(), 4u);  // swept only when strictly older
  now_ += 1;
  traffic_->SweepEntries();
  EXPECT_EQ(traffic_->EntryCount(), 0u);
}

TEST_F(TrafficManagerTest, OfferedMessageAndSizesCount) {
  // In 0/1 the count of 0 sets no message limit, since one offered message is not over, while the
  // size part allows 1048576 bytes: one byte more is over, as is that size once 1000 bytes are
  // recorded.
  config_->SetString("_traffic_user_rule", "*@*: 0/1\r\n", false);
  EXPECT_TRUE(traffic_->CheckUser("u@a.test", 1048577, 1));
  EXPECT_FALSE(traffic_->CheckUser("u@a.test", 1048576, 1));
  Send("u@a.test", "r@b.test", 1000);
  EXPECT_TRUE(traffic_->CheckUser("u@a.test", 1048576, 1));
}

TEST_F(TrafficManagerTest, MailInsideTheDomainIsNotCounted) {
  config_->SetString("_traffic_user_rule", "*@*: 1\r\n", false);
  // The recipient domain matches the sender's regardless of case, so these sends are not counted.
  for (int i = 0; i < 10; ++i) Send("u@a.test", "colleague@A.test");
  EXPECT_FALSE(traffic_->CheckUser("u@a.test", 0, 0));
}

TEST_F(TrafficManagerTest, DomainLimitAddsUpItsUsers) {
  // A domain rule adds up all its users: u3 is not over with two entries, but after its own send
  // u1 is; a user of b.test matches no rule and stays under.
  config_->SetString("_traffic_user_rule", "a.test: 2\r\n", false);
  Send("u1@a.test", "r@b.test");
  Send("u2@a.test", "r@b.test");
  EXPECT_FALSE(traffic_->CheckUser("u3@a.test", 0, 0));
  Send("u3@a.test", "r@b.test");
  EXPECT_TRUE(traffic_->CheckUser("u1@a.test", 0, 0));
  EXPECT_FALSE(traffic_->CheckUser("u1@b.test", 0, 0));
}

TEST_F(TrafficManagerTest, AddressCountsOnlyUnauthenticatedMail) {
  config_->SetString("_traffic_ip_rule", "127.0.0.*: 2\r\n", false);
  EXPECT_FALSE(traffic_->CheckAddress("127.0.0.1", 0, 100));  // no entries: never over
  Send("", "r@b.test");
  Send("u@a.test", "r@b.test");
  Send("", "r@b.test", 100, "127.0.0.2");
  EXPECT_FALSE(traffic_->CheckAddress("127.0.0.1", 0, 1));
  EXPECT_TRUE(traffic_->CheckAddress("127.0.0.1", 0, 2));
  Send("", "r@b.test");
  EXPECT_FALSE(traffic_->CheckAddress("127.0.0.1", 0, 0));
  Send("", "r@b.test");
  EXPECT_TRUE(traffic_->CheckAddress("127.0.0.1", 0, 0));
}

TEST_F(TrafficManagerTest, ClearUserForgetsItsEntries) {
  config_->SetString("_traffic_user_rule", "*@*: 1\r\n", false);
  Send("u@a.test", "r@b.test");
  Send("u@a.test", "r@b.test");
  Send("v@a.test", "r@b.test");
  // Clearing matches the user regardless of case, removing both of u's entries and leaving v's
  // one.
  traffic_->ClearUser("U@a.test");
  EXPECT_EQ(traffic_->EntryCount(), 1u);
  EXPECT_FALSE(traffic_->CheckUser("u@a.test", 0, 0));
}

TEST_F(TrafficManagerTest, SwitchedOffNothingCounts) {
  config_->SetString("_traffic_user_rule", "*@*: 1\r\n", false);
  // Switching off after construction works at once: nothing is recorded, and even 1 << 30 bytes
  // with 1000 offered messages is not over.
  config_->SetString("traffic/enabled", "0", false);
  Send("u@a.test", "r@b.test");
  Send("u@a.test", "r@b.test");
  EXPECT_EQ(traffic_->EntryCount(), 0u);
  EXPECT_FALSE(traffic_->CheckUser("u@a.test", 1 << 30, 1000));
}

TEST(TrafficLock, IdentifiersAndFiles) {
  const std::string id = MakeLockId();
  EXPECT_TRUE(IsLockId(id)) << id;
  EXPECT_EQ(id[19] >= 'A' && id[19] <= 'F', false);  // the third group is lower case
  // Ids must have the exact braced hex shape; traversal text, a short last group, trailing text
  // and a non-hex digit are refused.
  for (const char* bad : {"", "../../etc/passwd", "{00000000-0000-0000-0000-00000000000}",
                          "{00000000-0000-0000-0000-000000000000}/..", "{0000000g-0000-0000-0000-000000000000}"})
    EXPECT_FALSE(IsLockId(bad)) << bad;
  // Lock files live under lock/ in the given folder, named by the id with .dat.
  EXPECT_EQ(LockFilePath("/p", id), "/p/lock/" + id + ".dat");

  // Lines are key: value pairs ended by CRLF; a line cut short before its value leaves the type at
  // 0.
  LockRecord record = ParseLockFile("user: u@a.test\r\nlocktype: 2\r\n");
  EXPECT_EQ(record.user, "u@a.test");
  EXPECT_EQ(record.type, 2);
  record = ParseLockFile("user: u@a.test\r\nlockty");  // cut short
  EXPECT_EQ(record.type, 0);
  // Keys match regardless of case and values are trimmed, yet a type of 7 is not kept and stays 0.
  record = ParseLockFile("LockType: 7\nUSER:  x@y.test  \n");
  EXPECT_EQ(record.user, "x@y.test");
  EXPECT_EQ(record.type, 0);
}

TEST(OutboundDeliveryLimits, ConnectionsWindowAndBindAddress) {
  test::TempFolder home;
  std::filesystem::create_directories(home / "conf");
  CConfig config(home.path(), CConfig::LoadMode::kLoadOnly);
  std::int64_t now = 500;
  COutboundDeliveryLimits limits(config, [&now] { return now; });
  // Connection rules are domain:count lines; the slow.test line applies before *:10 and matches
  // regardless of case, so a third slow.test delivery from one bind address is refused while
  // another bind address keeps its own count.
  config.SetString("_smtpsend_delivery_connection", "slow.test:2\r\n*:10\r\n", false);
  EXPECT_TRUE(limits.Acquire("0.0.0.0", "a@slow.test"));
  EXPECT_TRUE(limits.Acquire("0.0.0.0", "b@SLOW.test"));
  EXPECT_FALSE(limits.Acquire("0.0.0.0", "c@slow.test"));
  EXPECT_TRUE(limits.Acquire("127.0.0.2", "c@slow.test"));  // another bind address
  EXPECT_EQ(limits.ListDestinations(), "0.0.0.0/slow.test: 2 running, 0 in window\r\n127.0.0.2/slow.test: 1 running, 0 in window\r\n");
  // Release frees a running slot, so the refused recipient can then go.
  limits.Release("0.0.0.0", "a@slow.test");
  EXPECT_TRUE(limits.Acquire("0.0.0.0", "c@slow.test"));

  // A count of 0 sets no connection limit. The window is one minute and *.test allows one delivery
  // in it; releasing does not take it out of the window, so the next waits until that entry is 60
  // s old.
  config.SetString("_smtpsend_delivery_connection", "*:0\r\n", false);
  config.SetString("smtpsend/traffic/interval", "1", false);
  config.SetString("_smtpsend_delivery_traffic", "*.test:1\r\n", false);
  EXPECT_TRUE(limits.Acquire("0.0.0.0", "a@fast.test"));
  limits.Release("0.0.0.0", "a@fast.test");
  EXPECT_FALSE(limits.Acquire("0.0.0.0", "b@fast.test"));
  now += 60;
  EXPECT_TRUE(limits.Acquire("0.0.0.0", "b@fast.test"));
  // A further recipient sent under that slot counts in the window, and is refused by it,
  // without taking a running slot of its own.
  config.SetString("_smtpsend_delivery_traffic", "*.test:2\r\n", false);
  // With limit 2 the window holds b and c, so d is refused, and the running count stays 1.
  EXPECT_TRUE(limits.Join("0.0.0.0", "c@fast.test"));
  EXPECT_FALSE(limits.Join("0.0.0.0", "d@fast.test"));
  EXPECT_EQ(limits.ListDestinations().find("0.0.0.0/fast.test: 1 running, 2 in window\r\n") != std::string::npos,
            true);

  config.SetString("_smtpsend_delivery_traffic", "", false);
  // An empty traffic rule lifts the window limit; tconn rules cap running deliveries per bind
  // address over all domains, so a y.test delivery waits on the x.test one.
  config.SetString("_smtpsend_delivery_tconn", "10.0.0.*:1\r\n", false);
  EXPECT_TRUE(limits.Acquire("10.0.0.1", "a@x.test"));
  EXPECT_FALSE(limits.Acquire("10.0.0.1", "a@y.test"));
  EXPECT_EQ(limits.ListBindAddresses().find("10.0.0.1: 1 running\r\n") != std::string::npos, true);
  limits.Release("10.0.0.1", "a@x.test");
  limits.Release("10.0.0.1", "a@x.test");  // a second release never goes below zero
  EXPECT_TRUE(limits.Acquire("10.0.0.1", "a@y.test"));
}

}  // namespace
}  // namespace fm
