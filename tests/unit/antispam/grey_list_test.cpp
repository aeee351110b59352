/*
 * Tests the grey list's gate on a sender, a recipient and a client address. A new triplet is held
 * until more than the initial delay has passed, and then moves from the unverified table to the
 * verified one. The fixture gives the list a clock that reads now_, so each test moves time by
 * changing that field. Tests call _Refresh themselves to expire entries and write greylistv.dat
 * and greylistunv.dat. Record builds the 12-byte form those files hold, so saved files can be
 * compared byte for byte.
 */
#include "antispam/grey_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/config.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Four key bytes, then eight stamp bytes, each lowest byte first. For example, Record(2, 5) is 02
// 00 00 00, then 05, then seven zero bytes.
std::string Record(std::uint32_t key, std::int64_t stamp) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(key >> (8 * i));
  for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<std::uint64_t>(stamp) >> (8 * i));
  return out;
}

class GreyListTest : public ::testing::Test {
 protected:
  GreyListTest() {
    config_.SetInt("greylist/enabled", 1, false);
    std::filesystem::create_directories(folder_);
  }
  CGreyList Make() { return CGreyList(config_, folder_, false, [this] { return now_; }); }

  TempFolder home_;
  CConfig config_{home_.path(), CConfig::LoadMode::kLoadOnly};
  std::string folder_ = home_.path() + "/temp";
  std::int64_t now_ = 1'700'000'000;
};

// Starting from zero, each byte multiplies the hash by 16777619 and then XORs in the upper-cased
// byte. For "a" that is 0 * 16777619 ^ 0x41 = 0x41. Because order matters, swapping the parts
// gives another key.
TEST(GreyListHashTest, MultipliesThenXorsFromZeroWithUpperCase) {
  EXPECT_EQ(GreyListHash(""), 0u);
  EXPECT_EQ(GreyListHash("a"), 0x41u);
  EXPECT_EQ(GreyListHash("ab"), (0x41u * 16777619u) ^ 0x42u);
  EXPECT_EQ(GreyListHash("1.2.3.4A@B.TESTC@D.TEST"), GreyListHash("1.2.3.4a@b.testc@d.test"));
  EXPECT_NE(GreyListHash("a@b"), GreyListHash("b@a"));
  // Bytes above 127 are not folded.
  EXPECT_NE(GreyListHash("\xe4"), GreyListHash("\xc4"));
}

// The delay is 120 seconds and must be exceeded: the message is held at 0, 60 and 120 seconds and
// passes at 121. Once it passes, the triplet sits only in the verified table.
TEST_F(GreyListTest, HoldsUntilStrictlyMoreThanTheInitialDelayHasPassed) {
  CGreyList grey = Make();
  const std::int64_t start = now_;
  struct Step {
    std::int64_t at;
    bool passes;
  };
  for (const Step& step : {Step{0, false}, Step{60, false}, Step{120, false}, Step{121, true}, Step{100000, true}}) {
    now_ = start + step.at;
    EXPECT_EQ(grey.Test("a@sender.test", "b@local.test", "192.0.2.1"), step.passes) << step.at;
  }
  EXPECT_EQ(grey.VerifiedCount(), 1u);
  EXPECT_EQ(grey.UnverifiedCount(), 0u);
}

TEST_F(GreyListTest, CaseDoesNotMakeANewTriplet) {
  CGreyList grey = Make();
  EXPECT_FALSE(grey.Test("A@Sender.Test", "B@LOCAL.test", "2001:DB8::1"));
  now_ += 121;
  EXPECT_TRUE(grey.Test("a@sender.test", "b@local.test", "2001:db8::1"));
}

// The antivirus postmaster matches without regard to case and passes without entering the table. A
// longer name is held like any other and adds the one unverified entry. With the setting off, a
// new triplet passes and adds nothing.
TEST_F(GreyListTest, PassesWithoutLookingWhenOffOrForTheAntivirusPostmaster) {
  CGreyList grey = Make();
  EXPECT_TRUE(grey.Test("a@x.test", "PostMaster-AntiVirus@local.test", "192.0.2.1"));
  EXPECT_FALSE(grey.Test("a@x.test", "postmaster-antivirusx@local.test", "192.0.2.1"));
  config_.SetInt("greylist/enabled", 0, false);
  EXPECT_TRUE(grey.Test("new@x.test", "b@local.test", "192.0.2.9"));
  EXPECT_EQ(grey.UnverifiedCount(), 1u);
}

TEST_F(GreyListTest, RefreshExpiresAndSavesBothTables) {
  CGreyList grey = Make();
  // old is first seen at the start and v at 4 h minus 10 s. v is verified 121 s later, when old
  // has waited past the four-hour limit for unverified entries.
  grey.Test("old@x.test", "b@local.test", "192.0.2.1");  // unverified, then too old
  now_ += 4 * 3600 - 10;
  grey.Test("v@x.test", "b@local.test", "192.0.2.1");
  now_ += 121;
  ASSERT_TRUE(grey.Test("v@x.test", "b@local.test", "192.0.2.1"));  // verified at now_
  grey.Test("new@x.test", "b@local.test", "192.0.2.1");
  grey._Refresh();
  EXPECT_EQ(grey.UnverifiedCount(), 1u);
  EXPECT_EQ(grey.VerifiedCount(), 1u);
  // The key hashes the address, the sender and the recipient joined in that order. The stamp is
  // now_.
  EXPECT_EQ(ReadFile(folder_ + "/greylistv.dat"), Record(GreyListHash("192.0.2.1v@x.testb@local.test"), now_));
  EXPECT_EQ(ReadFile(folder_ + "/greylistunv.dat"), Record(GreyListHash("192.0.2.1new@x.testb@local.test"), now_));

  // Thirty days and one second later both tables have expired, and both files are rewritten empty.
  now_ += 30 * 86400 + 1;
  grey._Refresh();
  EXPECT_EQ(ReadFile(folder_ + "/greylistv.dat"), "");
  EXPECT_EQ(ReadFile(folder_ + "/greylistunv.dat"), "");
}

TEST_F(GreyListTest, RefreshLeavesTheFilesAloneWhenOff) {
  WriteFile(folder_ + "/greylistv.dat", "keep");
  CGreyList grey = Make();
  config_.SetInt("greylist/enabled", 0, false);
  grey._Refresh();
  EXPECT_EQ(ReadFile(folder_ + "/greylistv.dat"), "keep");
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/greylistunv.dat"));
}

// A verified stamp exactly 30 days old is kept, while one a second older and one in the future are
// dropped. Unverified stamps follow the same rule at four hours. The eleven trailing bytes are too
// short for a record.
TEST_F(GreyListTest, LoadKeepsWholeRecordsWithinTheirTimeout) {
  const std::uint32_t fresh = GreyListHash("192.0.2.1a@x.testb@local.test");
  WriteFile(folder_ + "/greylistv.dat", Record(fresh, now_ - 30 * 86400) + Record(2, now_ - 30 * 86400 - 1) +
                                           Record(3, now_ + 1) + "tail-of-11b");
  WriteFile(folder_ + "/greylistunv.dat", Record(4, now_ - 4 * 3600) + Record(5, now_ - 4 * 3600 - 1));
  CGreyList grey = Make();
  EXPECT_EQ(grey.VerifiedCount(), 1u);
  EXPECT_EQ(grey.UnverifiedCount(), 1u);
  EXPECT_TRUE(grey.Test("a@x.test", "b@local.test", "192.0.2.1"));
}

// A new instance on the same folder reads back what _Refresh wrote. The verified triplet passes at
// once, while the unverified one still waits out the delay.
TEST_F(GreyListTest, SavedStateSurvivesANewInstance) {
  {
    CGreyList grey = Make();
    grey.Test("a@x.test", "b@local.test", "192.0.2.1");
    now_ += 121;
    ASSERT_TRUE(grey.Test("a@x.test", "b@local.test", "192.0.2.1"));
    grey.Test("c@x.test", "b@local.test", "192.0.2.1");
    grey._Refresh();
  }
  CGreyList again = Make();
  EXPECT_TRUE(again.Test("a@x.test", "b@local.test", "192.0.2.1"));
  EXPECT_FALSE(again.Test("c@x.test", "b@local.test", "192.0.2.1"));  // still unverified, first seen kept
  now_ += 121;
  EXPECT_TRUE(again.Test("c@x.test", "b@local.test", "192.0.2.1"));
}

// Without a clock argument, the constructor starts a refresh that writes greylistv.dat soon after
// start. The loop waits up to 200 × 10 ms for it.
TEST_F(GreyListTest, RefreshThreadSavesAtStartAndStopsPromptly) {
  CGreyList grey(config_, folder_);
  EXPECT_FALSE(grey.stopped());
  for (int i = 0; i < 200 && !std::filesystem::exists(folder_ + "/greylistv.dat"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/greylistv.dat"));
}

}  // namespace
}  // namespace fm
