/*
 * Tests the in-memory cache of sender and recipient pairs and the file-backed automatic safe list.
 * It also tests two choosers that read a settings text, SpamActionFor and SpfMxApplies. The safe
 * list gets its time through SetClock, which reads fake_now; SetUp resets that value, and Load
 * runs after the clock is set.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "antispam/address_cache.h"
#include "antispam/auto_safe_list.h"
#include "antispam/spam_manager.h"

namespace fm {
namespace {

std::int64_t fake_now = 1'700'000'000;
// A plain function, so SetClock can take it; tests move time by changing fake_now.
std::int64_t FakeNow() { return fake_now; }

// "<prefix><n>@x.test", built by appending (GCC 12 warns falsely on "s" + std::to_string(n)).
std::string Numbered(const char* prefix, int n) {
  std::string address(prefix);
  address += std::to_string(n);
  address += "@x.test";
  return address;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(AddressCache, FindAddRemoveAndCapacity) {
  CAddressCache cache;
  cache.Add("a@x.test", "b@y.test");
  // Both addresses compare without case.
  EXPECT_TRUE(cache.Find("A@X.TEST", "b@Y.test"));
  cache.Add("a@x.test", "B@y.test");  // already there
  EXPECT_EQ(cache.Size(), 1u);
  // After 1001 distinct pairs, the pair added first goes, while s0, added next, stays.
  for (int i = 0; i < 1000; ++i) cache.Add(Numbered("s", i), "r@y.test");
  EXPECT_EQ(cache.Size(), CAddressCache::kCapacity);
  EXPECT_FALSE(cache.Find("a@x.test", "b@y.test"));  // the oldest went
  EXPECT_TRUE(cache.Find("s0@x.test", "r@y.test"));
  cache.Remove("s0@x.test", "r@y.test");
  EXPECT_FALSE(cache.Find("s0@x.test", "r@y.test"));
}

TEST(AutoSafeList, CapacityIsClamped) {
  // Values are held between 1000 and 2000.
  EXPECT_EQ(CAutoSafeList::CapacityFor(100), 1000u);
  EXPECT_EQ(CAutoSafeList::CapacityFor(1500), 1500u);
  EXPECT_EQ(CAutoSafeList::CapacityFor(5000), 2000u);
}

class AutoSafeListFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "autosafelist_" + std::to_string(::getpid()) + ".txt";
    std::remove(path_.c_str());
    fake_now = 1'700'000'000;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  CAutoSafeList Open() {
    // The list asks for 100 entries, yet it still keeps 1000, the clamped minimum.
    CAutoSafeList list(path_, 100);
    list.SetClock(FakeNow);
    list.Load();
    return list;
  }
  std::string path_;
};

TEST_F(AutoSafeListFile, KeepsTheThousandMostRecentAndSurvivesReload) {
  {
    CAutoSafeList list = Open();
    // Each add comes one second later, so c0 is stamped 1'700'000'001 and c1 1'700'000'002. c0 is
    // dropped, and c1 heads the saved file as its stamp, then the address in angle brackets, then
    // CRLF.
    for (int i = 0; i < 1001; ++i) {
      ++fake_now;
      list.Add(Numbered("c", i));
    }
    EXPECT_EQ(list.Size(), 1000u);
    ASSERT_TRUE(list.Save());
  }
  CAutoSafeList again = Open();
  EXPECT_EQ(again.Size(), 1000u);
  EXPECT_FALSE(again.Contains("c0@x.test", false));
  EXPECT_TRUE(again.Contains("C1000@X.test", false));
  EXPECT_TRUE(ReadAll(path_).starts_with(std::to_string(1'700'000'002) + "<c1@x.test>\r\n"));
}

// Contains with true touches the entry. Its stored stamp is from the start, so nothing changes at
// 600 seconds. At 2401, past 1800, the list turns dirty.
TEST_F(AutoSafeListFile, TouchRewritesOnlyAfterHalfAnHour) {
  {
    CAutoSafeList list = Open();
    list.Add("Friend@x.test");
    list.Add("friend@X.TEST");  // no second entry
    EXPECT_EQ(list.Size(), 1u);
    ASSERT_TRUE(list.Save());
  }
  fake_now += 600;
  CAutoSafeList list = Open();
  EXPECT_TRUE(list.Contains("friend@x.test", true));
  EXPECT_FALSE(list.Dirty());
  fake_now += 1801;
  EXPECT_TRUE(list.Contains("friend@x.test", true));
  EXPECT_TRUE(list.Dirty());
}

TEST_F(AutoSafeListFile, ParsesLinesAndSkipsBrokenOnes) {
  {
    std::ofstream file(path_, std::ios::binary);
    // The negative stamp is read, and the lines without brackets or with an empty address are
    // skipped. The last line needs no CRLF, so three entries remain.
    file << "-5<neg@x.test>\r\nno brackets here\r\n10<>\r\n5<old@x.test>\r\n7<new@x.test>";
  }
  CAutoSafeList list = Open();
  EXPECT_EQ(list.Size(), 3u);
  EXPECT_TRUE(list.Contains("neg@x.test", false));
  EXPECT_FALSE(list.Dirty());
  // Nothing changed: Save writes nothing.
  std::remove(path_.c_str());
  EXPECT_TRUE(list.Save());
  EXPECT_TRUE(ReadAll(path_).empty());
}

// A domain row replaces the configured action and approver, whatever the domain's case. An action
// such as 7 or 9 becomes 0. A domain without a row keeps the configured approver.
TEST(SpamActions, DomainRowsOverrideAndBadDigitsMeanZero) {
  const std::string rows = "other.test/2\r\nlocal.test/1/boss@local.test\r\nodd.test/7\r\n";
  struct Case {
    std::string domain;
    int configured;
    int action;
    std::string approver;
  };
  const Case cases[] = {
      {"local.test", 2, 1, "boss@local.test"},
      {"LOCAL.test", 0, 1, "boss@local.test"},
      {"odd.test", 2, 0, ""},
      {"other.test", 1, 2, ""},
      {"none.test", 1, 1, "cfg@x.test"},
      {"none.test", 9, 0, "cfg@x.test"},
  };
  for (const Case& c : cases) {
    const SpamActionChoice choice = SpamActionFor(c.domain, c.configured, "cfg@x.test", rows);
    EXPECT_EQ(choice.action, c.action) << c.domain;
    EXPECT_EQ(choice.approver, c.approver) << c.domain;
  }
}

TEST(SpfMx, SenderDomainChoiceAndSameFromDomain) {
  const std::string domains = "bank.test\r\n*.shop.test\r\n";
  struct Case {
    std::string sender;
    std::string from;
    int spfmxcheck;
    bool applies;
  };
  // With spfmxcheck 1, only the listed domains apply, wildcards included. An empty or domainless
  // sender never applies.
  const Case cases[] = {
      {"a@bank.test", "b@BANK.test", 1, true},
      {"a@eu.shop.test", "a@eu.shop.test", 1, true},
      {"a@other.test", "a@other.test", 1, false},
      // Below 1 the list names the domains left out.
      {"a@other.test", "a@other.test", 0, true},
      {"a@bank.test", "a@bank.test", 0, false},
      // The From address must be of the sender's own domain.
      {"a@bank.test", "a@phish.test", 1, false},
      {"a@bank.test", "", 1, false},
      {"", "a@bank.test", 0, false},
      {"no-domain", "no-domain", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SpfMxApplies(c.sender, c.from, c.spfmxcheck, domains), c.applies) << c.sender << " " << c.spfmxcheck;
  // Nothing is chosen by default.
  EXPECT_FALSE(SpfMxApplies("a@bank.test", "a@bank.test", 1, ""));
}

}  // namespace
}  // namespace fm
