#include "security/security_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/report_templates.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

constexpr const char* kAdmin = "admin@example.test";

// A program folder with a report folder, a configuration that starts from the defaults
// and a clock the test moves by hand.
class SecurityManagerTest : public testing::Test {
 protected:
  SecurityManagerTest() {
    std::filesystem::create_directories(home_ / "report");
    std::filesystem::create_directories(home_ / "conf");
  }

  // Built on first use, so a test can place a template in conf/ or change a setting
  // first; the construction time is the clock's time then.
  CConfig& Config() {
    if (!config_) config_ = std::make_unique<CConfig>(home_.path(), CConfig::LoadMode::kLoadOnly);
    return *config_;
  }
  CSecurityManager& Manager() {
    if (!manager_) manager_ = std::make_unique<CSecurityManager>(Config(), [this] { return now_; });
    return *manager_;
  }

  void FailAccount(const std::string& user, const std::string& ip, int times) {
    for (int i = 0; i < times; ++i) Manager().RecordAccountFailure(user, ip);
  }
  void FailAddress(const std::string& user, const std::string& ip, int times) {
    for (int i = 0; i < times; ++i) Manager().RecordAddressFailure(user, ip);
  }

  std::vector<std::filesystem::path> ReportFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(home_ / "report"))
      files.push_back(item.path());
    return files;
  }

  TempFolder home_;
  std::int64_t now_ = 1'700'000'000;

 private:
  std::unique_ptr<CConfig> config_;
  std::unique_ptr<CSecurityManager> manager_;
};

TEST_F(SecurityManagerTest, FifthAttemptIsStillCheckedAndSixthIsRefused) {
  for (int failure = 1; failure <= 4; ++failure) {
    ASSERT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7")) << "before failure " << failure;
    Manager().RecordAccountFailure("alice", "192.0.2.7");
  }
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));  // the fifth attempt
  Manager().RecordAccountFailure("alice", "192.0.2.7");
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));  // the sixth
  // Per-account failures alone never block the address (POP3 and IMAP4 count only these).
  FailAccount("alice", "192.0.2.7", 20);
  EXPECT_TRUE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
}

TEST_F(SecurityManagerTest, KeyIsUserAndAddressExactlyAsGiven) {
  FailAccount("alice", "192.0.2.7", 5);
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.8"));
  EXPECT_TRUE(Manager().IsAccountAllowed("bob", "192.0.2.7"));
  // Before default-domain completion by the caller, so the long form is another key.
  EXPECT_TRUE(Manager().IsAccountAllowed("alice@example.test", "192.0.2.7"));
  EXPECT_EQ(Manager().ListLockedAccounts(), "alice/192.0.2.7\r\n");
}

TEST_F(SecurityManagerTest, RefusedAttemptsExtendTheLock) {
  FailAccount("alice", "192.0.2.7", 5);
  const std::int64_t locked_at = now_;
  // Each refusal restarts the quiet period, so a guesser that keeps trying stays out
  // far longer than 900 s after the last counted failure.
  for (std::int64_t step = 1; step <= 4; ++step) {
    now_ = locked_at + step * 800;
    ASSERT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7")) << "step " << step;
  }
  now_ += 900;
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  now_ += 901;
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  // The expired entry is gone: the count starts afresh.
  FailAccount("alice", "192.0.2.7", 4);
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
}

struct QuietCase {
  std::int64_t silence;
  bool allowed;
};

class QuietPeriodTest : public SecurityManagerTest, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietPeriodTest, LockEndsOnlyAfterMoreThan900Seconds) {
  FailAccount("alice", "192.0.2.7", 5);
  FailAddress("alice", "198.51.100.1", 10);
  now_ += GetParam().silence;
  EXPECT_EQ(Manager().IsAccountAllowed("alice", "192.0.2.7"), GetParam().allowed);
  EXPECT_EQ(Manager().IsAddressAllowed("bob", "198.51.100.1"), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, QuietPeriodTest,
                         testing::Values(QuietCase{0, false}, QuietCase{1, false}, QuietCase{899, false},
                                         QuietCase{900, false}, QuietCase{901, true},
                                         QuietCase{100000, true}));

TEST_F(SecurityManagerTest, ChecksBelowTheThresholdDoNotTouchTheTime) {
  FailAccount("alice", "192.0.2.7", 4);
  now_ += 800;
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  now_ += 101;  // 901 s after the last failure, though only 101 s after the check
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));  // and removes the entry
  FailAccount("alice", "192.0.2.7", 4);
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  Manager().RecordAccountFailure("alice", "192.0.2.7");
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
}

TEST_F(SecurityManagerTest, TenAddressFailuresBlockTheAddressForEveryUser) {
  for (int failure = 1; failure <= 9; ++failure) Manager().RecordAddressFailure("user" + std::to_string(failure), "198.51.100.1");
  EXPECT_TRUE(Manager().IsAddressAllowed("anyone", "198.51.100.1"));
  Manager().RecordAddressFailure("user10", "198.51.100.1");
  EXPECT_FALSE(Manager().IsAddressAllowed("anyone", "198.51.100.1"));
  EXPECT_FALSE(Manager().IsAddressAllowed("user1", "198.51.100.1"));
  EXPECT_TRUE(Manager().IsAddressAllowed("anyone", "198.51.100.2"));
  // The address table is separate: no account of that address is locked by it.
  EXPECT_TRUE(Manager().IsAccountAllowed("user1", "198.51.100.1"));
}

struct SystemCase {
  const char* user;
  const char* ip;
  bool exempt;
};

class SystemLoginTest : public SecurityManagerTest, public testing::WithParamInterface<SystemCase> {};

TEST_P(SystemLoginTest, LocalSystemLoginIsNeverRefused) {
  FailAccount(GetParam().user, GetParam().ip, 50);
  FailAddress(GetParam().user, GetParam().ip, 50);
  EXPECT_EQ(Manager().IsAccountAllowed(GetParam().user, GetParam().ip), GetParam().exempt);
  EXPECT_EQ(Manager().IsAddressAllowed(GetParam().user, GetParam().ip), GetParam().exempt);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemLoginTest,
                         testing::Values(SystemCase{"system", "127.0.0.1", true},
                                         SystemCase{"SYSTEM", "::1", true},
                                         SystemCase{"System", "0.0.0.0", true},
                                         SystemCase{"system", "192.0.2.1", false},
                                         SystemCase{"system2", "127.0.0.1", false},
                                         SystemCase{"admin", "127.0.0.1", false}));

TEST_F(SecurityManagerTest, OtherUsersFromTheLoopbackAreStillCounted) {
  FailAddress("system", "127.0.0.1", 10);
  EXPECT_TRUE(Manager().IsAddressAllowed("system", "127.0.0.1"));
  EXPECT_FALSE(Manager().IsAddressAllowed("alice", "127.0.0.1"));
}

TEST_F(SecurityManagerTest, SwitchedOffAllowsAndRecordsNothing) {
  Config().SetString("system/accountlock", "0", false);
  Config().SetString("system/ipblock", "0", false);
  FailAccount("alice", "192.0.2.7", 10);
  FailAddress("alice", "192.0.2.7", 20);
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_TRUE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  // Nothing was kept while off: switching on again finds clean tables.
  Config().SetString("system/accountlock", "1", false);
  Config().SetString("system/ipblock", "1", false);
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_TRUE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  EXPECT_EQ(Manager().ListLockedAccounts(), "");
  EXPECT_EQ(Manager().ListBlockedAddresses(), "");
}

TEST_F(SecurityManagerTest, SwitchingOffLetsExistingLocksThrough) {
  FailAccount("alice", "192.0.2.7", 5);
  FailAddress("alice", "192.0.2.7", 10);
  Config().SetString("system/accountlock", "0", false);
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_FALSE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  Config().SetString("system/ipblock", "0", false);
  EXPECT_TRUE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
}

struct MissingCase {
  const char* user;
  const char* ip;
};

class MissingArgumentTest : public SecurityManagerTest, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingArgumentTest, AllowedAndNothingRecorded) {
  FailAccount(GetParam().user, GetParam().ip, 10);
  FailAddress(GetParam().user, GetParam().ip, 20);
  EXPECT_TRUE(Manager().IsAccountAllowed(GetParam().user, GetParam().ip));
  EXPECT_TRUE(Manager().IsAddressAllowed(GetParam().user, GetParam().ip));
  EXPECT_EQ(Manager().ListLockedAccounts(), "");
  EXPECT_EQ(Manager().ListBlockedAddresses(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, MissingArgumentTest,
                         testing::Values(MissingCase{"", "192.0.2.7"}, MissingCase{"alice", ""},
                                         MissingCase{"", ""}));

TEST_F(SecurityManagerTest, ClearingForgetsThePairOrTheAddress) {
  FailAccount("alice", "192.0.2.7", 5);
  FailAddress("alice", "192.0.2.7", 10);
  Manager().ClearAccount("alice", "192.0.2.7");
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_FALSE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  Manager().ClearAddress("alice", "192.0.2.7");
  EXPECT_TRUE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  // Clearing an unknown key is harmless, and the count restarts from nothing.
  Manager().ClearAccount("nobody", "192.0.2.9");
  FailAccount("alice", "192.0.2.7", 4);
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
}

// An account entry with 4 failures is made at the construction time; later, a failure of
// another key runs (or not) the purge; then one more failure of the first key shows
// whether its stale entry survived (it adds up to 5: locked) or was purged (1: allowed).
struct PurgeCase {
  const char* name;
  std::int64_t first_other;   // seconds after construction; 0 = no first other failure
  std::int64_t second_other;  // seconds after construction
  bool other_is_address;
  bool purged;
};

class PurgeTest : public SecurityManagerTest, public testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeTest, StaleEntriesGoOnlyWithTheDuePurgeOfTheUpdatedTable) {
  const PurgeCase& c = GetParam();
  const std::int64_t start = now_;
  FailAccount("alice", "192.0.2.7", 4);
  auto fail_other = [&] {
    if (c.other_is_address)
      Manager().RecordAddressFailure("bob", "198.51.100.1");
    else
      Manager().RecordAccountFailure("bob", "198.51.100.1");
  };
  if (c.first_other != 0) {
    now_ = start + c.first_other;
    fail_other();
  }
  now_ = start + c.second_other;
  fail_other();
  Manager().RecordAccountFailure("alice", "192.0.2.7");
  EXPECT_EQ(Manager().IsAccountAllowed("alice", "192.0.2.7"), c.purged);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PurgeTest,
    testing::Values(
        // Purge due (more than 300 s since construction) and the entry is stale.
        PurgeCase{"DueAndStale", 0, 1000, false, true},
        // Purge ran at 700 s; 1000 s is only 300 s later, so no purge yet.
        PurgeCase{"ExactlyIntervalAfterLastPurge", 700, 1000, false, false},
        PurgeCase{"JustAfterInterval", 700, 1001, false, true},
        // Entry exactly 900 s old is not stale.
        PurgeCase{"EntryExactlyQuietPeriodOld", 0, 900, false, false},
        // An address failure purges only the address table.
        PurgeCase{"OtherTableNotPurged", 0, 1000, true, false}),
    [](const testing::TestParamInfo<PurgeCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(SecurityManagerTest, ListsGiveRefusedKeysOnePerLine) {
  FailAccount("bob", "192.0.2.2", 5);
  FailAccount("alice", "192.0.2.1", 6);
  FailAccount("carol", "192.0.2.3", 4);  // counting, not locked
  FailAddress("x", "198.51.100.2", 10);
  FailAddress("x", "198.51.100.1", 11);
  FailAddress("x", "198.51.100.3", 9);
  EXPECT_EQ(Manager().ListLockedAccounts(), "alice/192.0.2.1\r\nbob/192.0.2.2\r\n");
  EXPECT_EQ(Manager().ListBlockedAddresses(), "198.51.100.1\r\n198.51.100.2\r\n");

  now_ += 500;
  EXPECT_FALSE(Manager().IsAccountAllowed("bob", "192.0.2.2"));  // bob extends his lock
  now_ += 401;
  EXPECT_EQ(Manager().ListLockedAccounts(), "bob/192.0.2.2\r\n");
  EXPECT_EQ(Manager().ListBlockedAddresses(), "");
  // Listing dropped the stale entries: carol's count starts again.
  FailAccount("carol", "192.0.2.3", 1);
  EXPECT_TRUE(Manager().IsAccountAllowed("carol", "192.0.2.3"));
}

TEST_F(SecurityManagerTest, ResetAllEmptiesTheSwitchedOnTables) {
  FailAccount("alice", "192.0.2.7", 5);
  FailAddress("alice", "192.0.2.7", 10);
  Manager().ResetAll();
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_TRUE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  EXPECT_EQ(Manager().ListLockedAccounts(), "");

  FailAccount("alice", "192.0.2.7", 5);
  FailAddress("alice", "192.0.2.7", 10);
  Config().SetString("system/accountlock", "0", false);
  Manager().ResetAll();
  Config().SetString("system/accountlock", "1", false);
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_TRUE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
}

// The notice: the three header lines, then the template with every "{$source}" replaced.
TEST_F(SecurityManagerTest, LockOutWritesOneNoticeToTheReportFolder) {
  home_.Write("conf/notification_login.txt", "Subject: Locked {$source}\r\n\r\nSource: {$source}\r\n");
  Config().SetString("notification/email", kAdmin, false);
  FailAccount("alice", "192.0.2.7", 5);
  EXPECT_TRUE(ReportFiles().empty());  // the lock-out shows only at the first refusal
  for (int attempt = 0; attempt < 5; ++attempt) EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));

  const auto files = ReportFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".eml");
  EXPECT_TRUE(std::regex_match(files[0].stem().string(), std::regex("0[0-9]{19}")))
      << files[0].filename();
  const std::string text = home_.Read("report/" + files[0].filename().string());
  const std::regex shape(
      "To: <admin@example\\.test>\r\n"
      "X-Rcpt-To: <admin@example\\.test>\r\n"
      "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]? "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n"
      "Subject: Locked alice/192\\.0\\.2\\.7\r\n\r\nSource: alice/192\\.0\\.2\\.7\r\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(SecurityManagerTest, NoticeDateWritesAZeroOffsetWithAMinus) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  Config().SetString("notification/email", kAdmin, false);
  FailAddress("x", "198.51.100.1", 10);
  EXPECT_FALSE(Manager().IsAddressAllowed("x", "198.51.100.1"));
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  const auto files = ReportFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = home_.Read("report/" + files[0].filename().string());
  EXPECT_TRUE(std::regex_search(text, std::regex("\r\nDate: [^\r\n]* -0000\r\nSubject: ")));
  // The built-in template carries the address in its subject and body.
  EXPECT_NE(text.find("Subject: Security Notification for 198.51.100.1\r\n"), std::string::npos);
  EXPECT_EQ(text.find("{$source}"), std::string::npos);
}

TEST_F(SecurityManagerTest, EveryNewLockOutNotifiesAgain) {
  Config().SetString("notification/email", kAdmin, false);
  FailAccount("alice", "192.0.2.7", 5);
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  FailAddress("alice", "192.0.2.7", 10);
  EXPECT_FALSE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  EXPECT_EQ(ReportFiles().size(), 2u);
  // Cleared after a good login, then locked again: a new entry, a new notice.
  Manager().ClearAccount("alice", "192.0.2.7");
  FailAccount("alice", "192.0.2.7", 5);
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_EQ(ReportFiles().size(), 3u);
  // Expired and locked again.
  now_ += 901;
  EXPECT_TRUE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  FailAccount("alice", "192.0.2.7", 5);
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_EQ(ReportFiles().size(), 4u);
}

struct QuietNoticeCase {
  const char* name;
  const char* email;
  const char* login;
};

class NoNoticeTest : public SecurityManagerTest, public testing::WithParamInterface<QuietNoticeCase> {};

TEST_P(NoNoticeTest, NothingIsWritten) {
  Config().SetString("notification/email", GetParam().email, false);
  Config().SetString("notification/login", GetParam().login, false);
  FailAccount("alice", "192.0.2.7", 5);
  FailAddress("alice", "192.0.2.7", 10);
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_FALSE(Manager().IsAddressAllowed("alice", "192.0.2.7"));
  EXPECT_TRUE(ReportFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NoNoticeTest,
                         testing::Values(QuietNoticeCase{"NoAddress", "", "1"},
                                         QuietNoticeCase{"NotificationOff", kAdmin, "0"}),
                         [](const testing::TestParamInfo<QuietNoticeCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

TEST_F(SecurityManagerTest, MissingReportFolderDropsTheNoticeButStillRefuses) {
  std::filesystem::remove_all(home_ / "report");
  Config().SetString("notification/email", kAdmin, false);
  FailAccount("alice", "192.0.2.7", 5);
  EXPECT_FALSE(Manager().IsAccountAllowed("alice", "192.0.2.7"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "report"));
}

// Many lock-outs at once, each noticed from its own thread in the same few milliseconds:
// every notice gets a name of its own and none is lost.
TEST_F(SecurityManagerTest, ConcurrentLockOutsEachGetTheirOwnNotice) {
  Config().SetString("notification/email", kAdmin, false);
  constexpr int kThreads = 8;
  constexpr int kUsersPerThread = 5;
  CSecurityManager& manager = Manager();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&manager, t] {
      for (int u = 0; u < kUsersPerThread; ++u) {
        const std::string user = "user" + std::to_string(t) + "-" + std::to_string(u);
        for (int i = 0; i < 5; ++i) manager.RecordAccountFailure(user, "192.0.2.7");
        for (int i = 0; i < 3; ++i) manager.IsAccountAllowed(user, "192.0.2.7");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto files = ReportFiles();
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kThreads * kUsersPerThread));
  for (const auto& file : files) EXPECT_EQ(file.extension(), ".eml") << file;
}

}  // namespace
}  // namespace fm
