/*
 * Parameterised tests run ParseTrafficRules, then ResolveUserLimits or ResolveIpLimits, over rule
 * texts made of CRLF-separated "key: value" lines. They check which line wins for an address or
 * IP, and how its slash-separated numbers, lock word and notice list are read. User cases cover
 * exact addresses beating patterns, "*@*" as a fallback that a zero pattern does not override,
 * domain lines against "*", and the size cap. Two single tests resolve ten thousand rules and
 * check ParseUserRuleValue's bad-number flag.
 */
#include "security/traffic_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

// One row of the user table: the rule text, the address looked up and the whole UserLimits the
// resolver must return. name becomes the gtest case name.
struct UserCase {
  const char* name;
  const char* rules;
  const char* address;
  UserLimits expected;
};

class UserLimitsTest : public testing::TestWithParam<UserCase> {};

// Every UserLimits field is compared on its own, so a failure names the field that differs.
TEST_P(UserLimitsTest, Resolves) {
  const UserCase& c = GetParam();
  const UserLimits got = ResolveUserLimits(ParseTrafficRules(c.rules), c.address);
  EXPECT_EQ(got.user_count, c.expected.user_count);
  EXPECT_EQ(got.user_megabytes, c.expected.user_megabytes);
  EXPECT_EQ(got.domain_count, c.expected.domain_count);
  EXPECT_EQ(got.domain_megabytes, c.expected.domain_megabytes);
  EXPECT_EQ(got.lock, c.expected.lock);
  EXPECT_EQ(got.notices, c.expected.notices);
}

// Short aliases keep each table row on one or two lines.
constexpr auto kNoLock = TrafficLockType::kNone;
constexpr auto kSmtp = TrafficLockType::kSmtp;
constexpr auto kAcct = TrafficLockType::kAccount;

INSTANTIATE_TEST_SUITE_P(
    Rules, UserLimitsTest,
    testing::Values(
        UserCase{"ExactZeroBeatsEveryUser", "*@*: 100/50\r\nboss@a.test: 0/0\r\n", "boss@a.test", {0, 0, 0, 0, kNoLock, ""}},
        UserCase{"EveryUserForOthers", "*@*: 100/50\r\nboss@a.test: 0/0\r\n", "x@b.test", {100, 50, 0, 0, kNoLock, ""}},
        UserCase{"ZeroPatternKeepsEveryUser", "*@*: 100/50\r\n*@a.test: 0/0\r\n", "x@a.test", {100, 50, 0, 0, kNoLock, ""}},
        UserCase{"PatternLockWithEveryUserCounts", "*@*: 10/5/locksmtp\r\n*@a.test: 3/1\r\n", "x@a.test",
                 {3, 1, 0, 0, kSmtp, ""}},
        UserCase{"SizeCapped", "*@*: 0/5000\r\n", "x@a.test", {0, 2000, 0, 0, kNoLock, ""}},
        UserCase{"LockInSecondField", "u@a.test: 7/lockacct/admin@a.test\r\n", "U@A.test",
                 {7, 0, 0, 0, kAcct, "admin@a.test"}},
        UserCase{"LockCaseAndNotices", "u@a.test: 1/2/LOCKSMTP/a@x.test, {$user}\r\n", "u@a.test",
                 {1, 2, 0, 0, kSmtp, "a@x.test, {$user}"}},
        UserCase{"ContinuationLine", "u@a.test: 1/2/locksmtp/a@x.test\r\n\tb@x.test\r\n", "u@a.test",
                 {1, 2, 0, 0, kSmtp, "a@x.test b@x.test"}},
        UserCase{"DomainLineBeatsStar", "*: 9/9\r\na.test: 4/3/lockacct\r\n", "u@a.test", {0, 0, 4, 3, kNoLock, ""}},
        UserCase{"StarForOtherDomains", "*: 9/9\r\na.test: 4/3\r\n", "u@b.test", {0, 0, 9, 9, kNoLock, ""}},
        UserCase{"LastPatternWins", "*@a.test: 1\r\nu*@a.test: 2\r\n", "u@a.test", {2, 0, 0, 0, kNoLock, ""}},
        UserCase{"BadNumbersMeanNoLimit", "*@*: ten/-5\r\n", "u@a.test", {0, 0, 0, 0, kNoLock, ""}},
        UserCase{"NoAtNoRule", "*@*: 1/1\r\n*: 1/1\r\n", "postmaster", {0, 0, 0, 0, kNoLock, ""}},
        UserCase{"BlankLinesAndNoColonSkipped", "\r\n  \r\njunk\r\n*@*: 5\r\n", "u@a.test", {5, 0, 0, 0, kNoLock, ""}}),
    [](const auto& p) { return std::string(p.param.name); });

// IP rows carry only the two numbers expected. The rows show an exact IP line ends the scan at
// once; otherwise the last matching pattern wins, and the "/8" form counts as a pattern.
struct IpCase {
  const char* name;
  const char* rules;
  const char* ip;
  std::int64_t count;
  std::int64_t megabytes;
};

class IpLimitsTest : public testing::TestWithParam<IpCase> {};

TEST_P(IpLimitsTest, Resolves) {
  const IpCase& c = GetParam();
  const IpLimits got = ResolveIpLimits(ParseTrafficRules(c.rules), c.ip);
  EXPECT_EQ(got.count, c.count);
  EXPECT_EQ(got.megabytes, c.megabytes);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IpLimitsTest,
    testing::Values(IpCase{"ExactEndsScan", "127.0.0.1: 5/1\r\n127.*: 9/9\r\n", "127.0.0.1", 5, 1},
                    IpCase{"LastMatchingPattern", "127.*: 9/9\r\n127.0.0.0/8: 50\r\n", "127.0.0.2", 50, 0},
                    IpCase{"NoMatch", "10.*: 9/9\r\n", "127.0.0.2", 0, 0},
                    IpCase{"Ipv6Name", "::1: 3/4\r\n", "::1", 3, 4},
                    IpCase{"SizeCapped", "*: 1/99999\r\n", "127.0.0.1", 1, 2000}),
    [](const auto& p) { return std::string(p.param.name); });

// Line i holds count i + 1, so resolving the last address, user9999, must give 10000. This shows
// the final entry is reachable among ten thousand.
TEST(TrafficRules, TenThousandRulesResolve) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "user" + std::to_string(i) + "@a.test: " + std::to_string(i + 1) + "\r\n";
  const auto rules = ParseTrafficRules(text);
  ASSERT_EQ(rules.size(), 10000u);
  EXPECT_EQ(ResolveUserLimits(rules, "user9999@a.test").user_count, 10000);
}

// bad is cleared before the second call, so EXPECT_FALSE shows that a valid value with a lock word
// leaves the flag false, independent of the first result.
TEST(TrafficRules, BadNumberIsReported) {
  bool bad = false;
  ParseUserRuleValue("12x/3", &bad);
  EXPECT_TRUE(bad);
  bad = false;
  ParseUserRuleValue("12/3/locksmtp", &bad);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace fm
