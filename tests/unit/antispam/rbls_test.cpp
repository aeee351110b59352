/*
 * Tests blocklist lookups of IPv4 clients against each zone in turn, the notes and journal lines
 * they leave, and their cache. The fixture's resolver answers from FakeDns under a lock, because
 * one test runs checks from several threads. The clock reads now_, so cached answers age only when
 * a test moves it. Each question is the reversed address followed by the zone, as in
 * 10.2.0.192.bl.test.
 */
#include "antispam/rbls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/event_log.h"
#include "support/temp_folder.h"
#include "unit/antispam/fake_dns.h"

namespace fm {
namespace {

using platform::DnsType;
using test::FakeDns;
using test::TempFolder;

class RblsTest : public ::testing::Test {
 protected:
  RblsTest() {
    // The text splits on line breaks, semicolons, commas and spaces, and empty pieces are dropped,
    // which leaves bl.test and then bl2.test.
    config_.SetString("_rbls_servers", "bl.test\r\n ;, \r\nbl2.test;\r\n", false);
    // The zone data: .10 is listed on bl.test, and .11 answers outside 127/8. .12 is listed on
    // bl2.test only. .13 and .14 fail on bl.test, and .14 is listed on bl2.test.
    dns_.Add("10.2.0.192.bl.test", DnsType::A, "127.0.0.2")
        .Add("11.2.0.192.bl.test", DnsType::A, "10.0.0.1")
        .Add("12.2.0.192.bl2.test", DnsType::A, "127.0.0.4")
        .Fail("13.2.0.192.bl.test", platform::kDnsTimeout)
        .Fail("14.2.0.192.bl.test", platform::kDnsServerFailure)
        .Add("14.2.0.192.bl2.test", DnsType::A, "127.0.0.3");
  }

  RblVerdict Check(const std::string& ip, const std::string& sender = "a@sender.test", bool spf_pass = false) {
    return rbls_.Check(ip, sender, spf_pass);
  }
  std::string Journal() { return log_.GetJournal(12); }

  TempFolder home_;
  CConfig config_{home_.path(), CConfig::LoadMode::kLoadOnly};
  CEventLog log_{config_};
  FakeDns dns_;
  std::mutex dns_lock_;
  std::int64_t now_ = 1000;
  CRBLs rbls_{config_, log_,
              [this](std::string_view name, std::string_view) {
                std::lock_guard lock(dns_lock_);
                return dns_.Answer(name, DnsType::A);
              },
              [this] { return now_; }};
};

TEST_F(RblsTest, ListedUnlistedAndTheirTraces) {
  struct Case {
    std::string ip;
    bool listed;
    std::string server;
    std::string notes;
  };
  // Each note ends with CRLF and a tab. A failed zone leaves its own note, with the status in hex,
  // before the verdict.
  const Case cases[] = {
      {"192.0.2.10", true, "bl.test", "rbls=yes; server=bl.test;\r\n\t"},
      // An answer outside 127.0.0.0/8 is no listing.
      {"192.0.2.11", false, "", "rbls=no;\r\n\t"},
      {"192.0.2.12", true, "bl2.test", "rbls=yes; server=bl2.test;\r\n\t"},
      {"192.0.2.13", false, "", "rblsdnserror=0x000005b4;; server=bl.test;\r\n\trbls=no;\r\n\t"},
      {"192.0.2.14", true, "bl2.test", "rblsdnserror=0x0000232a;; server=bl.test;\r\n\trbls=yes; server=bl2.test;\r\n\t"},
  };
  for (const Case& c : cases) {
    const RblVerdict verdict = Check(c.ip);
    EXPECT_EQ(verdict.listed, c.listed) << c.ip;
    EXPECT_EQ(verdict.server, c.server) << c.ip;
    EXPECT_EQ(verdict.notes, c.notes) << c.ip;
  }
  const std::string journal = Journal();
  // A journal line holds the address, the sender and the verdict, separated by tabs.
  EXPECT_NE(journal.find("192.0.2.10\ta@sender.test\tBAD: list on bl.test\t"), std::string::npos) << journal;
  EXPECT_NE(journal.find("192.0.2.13\ta@sender.test\tSYS: failed to query 13.2.0.192.bl.test, error: 0x000005b4\t"),
            std::string::npos);
  // Both zones were asked, in the order of the list.
  EXPECT_NE(std::find(dns_.asked.begin(), dns_.asked.end(), "11.2.0.192.bl2.test"), dns_.asked.end());
}

// Both answers are stored at 1000. At 1600 both come from the cache without a new question, and at
// 1601 the clean one is asked again. At 44200 (1000 + 43200) the listing is still cached, and one
// second later it is asked again.
TEST_F(RblsTest, CacheKeepsCleanTenMinutesAndListedTwelveHours) {
  EXPECT_EQ(Check("192.0.2.11").notes, "rbls=no;\r\n\t");
  EXPECT_TRUE(Check("192.0.2.10").listed);
  const int asked = dns_.questions;

  now_ += 600;
  EXPECT_EQ(Check("192.0.2.11", "").notes, "rbls=no; cache=yes;\r\n\t");
  const RblVerdict cached = Check("192.0.2.10");
  EXPECT_TRUE(cached.listed);
  EXPECT_EQ(cached.server, "bl.test");
  EXPECT_EQ(cached.notes, "rbls=yes; cache=yes; server=bl.test;\r\n\t");
  EXPECT_EQ(dns_.questions, asked);
  const std::string journal = Journal();
  // An empty sender is journaled as <>.
  EXPECT_NE(journal.find("192.0.2.11\t<>\tGOOD: (cache)\t"), std::string::npos) << journal;
  EXPECT_NE(journal.find("192.0.2.10\ta@sender.test\tBAD: list on bl.test (cache)\t"), std::string::npos);

  now_ += 1;  // 601 s: the clean answer is too old, the listing is not
  EXPECT_EQ(Check("192.0.2.11").notes, "rbls=no;\r\n\t");
  EXPECT_GT(dns_.questions, asked);
  now_ += 43200 - 601;
  EXPECT_EQ(Check("192.0.2.10").notes, "rbls=yes; cache=yes; server=bl.test;\r\n\t");
  now_ += 1;
  EXPECT_EQ(Check("192.0.2.10").notes, "rbls=yes; server=bl.test;\r\n\t");
}

// A timeout leaves nothing in the cache, so the same address is asked again.
TEST_F(RblsTest, DnsErrorsAreNeverCached) {
  Check("192.0.2.13");
  const int asked = dns_.questions;
  EXPECT_EQ(Check("192.0.2.13").notes, "rblsdnserror=0x000005b4;; server=bl.test;\r\n\trbls=no;\r\n\t");
  EXPECT_GT(dns_.questions, asked);
}

// With spfmxcheck 1, a listing is lifted only for listed domains whose SPF passed. With 0, the
// list names the domains left out, so other.test is lifted and sender.test is not.
TEST_F(RblsTest, SpfPassLiftsAListingForSelectedDomains) {
  config_.SetString("_rbls_spfmxdomains", "sender.test", false);
  struct Case {
    int spfmxcheck;
    std::string sender;
    bool spf_pass;
    bool listed;
  };
  const Case cases[] = {
      {1, "a@sender.test", true, false},  {1, "a@sender.test", false, true}, {1, "a@other.test", true, true},
      {0, "a@sender.test", true, true},   {0, "a@other.test", true, false},  {0, "a@other.test", false, true},
  };
  for (const Case& c : cases) {
    config_.SetInt("rbls/spfmxcheck", c.spfmxcheck, false);
    const std::size_t cached = rbls_.Cache().Size();
    const RblVerdict verdict = Check("192.0.2.10", c.sender, c.spf_pass);
    EXPECT_EQ(verdict.listed, c.listed) << c.spfmxcheck << " " << c.sender << " " << c.spf_pass;
    if (!c.listed) {
      EXPECT_EQ(verdict.notes, "rbls=yes; server=bl.test; bypass=spf;\r\n\trbls=no;\r\n\t");
      EXPECT_LE(rbls_.Cache().Size(), cached);  // a lifted listing is not remembered
    }
    // Moving past the listing lifetime makes the next case ask DNS afresh.
    now_ += CRblCache::kListedSeconds + 1;  // forget this case's answer
  }
  EXPECT_NE(Journal().find("PASS: list on bl.test, bypass by SPF record"), std::string::npos);
}

TEST_F(RblsTest, Ipv6ClientsAreNotLookedUp) {
  EXPECT_EQ(Check("2001:db8::10").notes, "rbls=no;\r\n\t");
  EXPECT_EQ(dns_.questions, 0);
  EXPECT_EQ(rbls_.Cache().Size(), 0u);
  EXPECT_EQ(Journal().find("SYS:"), std::string::npos);
}

// With no zones nothing is asked, yet the clean verdict is still cached.
TEST_F(RblsTest, NoZonesMeansNotListed) {
  config_.SetString("_rbls_servers", " \r\n;\r\n", false);
  EXPECT_EQ(Check("192.0.2.10").notes, "rbls=no;\r\n\t");
  EXPECT_EQ(dns_.questions, 0);
  EXPECT_EQ(rbls_.Cache().Size(), 1u);
}

TEST_F(RblsTest, LongZoneNamesAreCachedAsUnknown) {
  // The first verdict names the zone, but the cached copy names unknown instead.
  const std::string zone = std::string(113, 'z') + ".bl.test";  // 121 characters
  config_.SetString("_rbls_servers", zone, false);
  dns_.Add("10.2.0.192." + zone, DnsType::A, "127.0.0.2");
  EXPECT_EQ(Check("192.0.2.10").server, zone);
  EXPECT_EQ(Check("192.0.2.10").server, "unknown");
}

TEST_F(RblsTest, ManyChecksAtOnce) {
  config_.SetInt("rbls/maxcount", 6, false);
  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (rbls_.Check(std::string("192.0.2.") + std::to_string(10 + (t + i) % 5), "", false).listed) ++listed;
    });
  for (auto& thread : threads) thread.join();
  // (t + i) % 5 visits each of .10 to .14 ten times per thread, and three of those (.10, .12 and
  // .14) are listed. That gives 8 × 50 × 3 / 5 = 240.
  EXPECT_EQ(listed.load(), 8 * 50 * 3 / 5);
}

TEST(RblsSettings, PoolSizeAndZones) {
  // Sizes from 5 to 32 are kept, and any other value gives 5.
  EXPECT_EQ(CRBLs::PoolSize(20), 20);
  EXPECT_EQ(CRBLs::PoolSize(5), 5);
  EXPECT_EQ(CRBLs::PoolSize(32), 32);
  EXPECT_EQ(CRBLs::PoolSize(33), 5);
  EXPECT_EQ(CRBLs::PoolSize(4), 5);
  EXPECT_EQ(CRBLs::PoolSize(0), 5);
  EXPECT_EQ(CRBLs::Zones("a.test\r\n\r\n\t b.test ;,\nc.test"),
            (std::vector<std::string>{"a.test", "b.test", "c.test"}));
}

}  // namespace
}  // namespace fm
