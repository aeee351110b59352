/*
 * Tests the watchdog's pure limit functions. MemoryBase and ScaledThreads turn configured numbers
 * into bases with floors. CheckMemory and CheckHandles return a verdict with reason, code and
 * message only when a limit is passed, and only in the activity state that limit requires. The
 * tables hold the threshold values the defaults produce, with cases one unit on each side.
 */
#include "core/watchdog.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// One mebibyte in bytes.
constexpr uint64_t kMb = 1048576;

// MemoryBase gives megabytes with a floor of 300 MB. ScaledThreads has a floor of 256, since 400
// passes unchanged.
TEST(WatchdogLimitsTest, BasesHaveFloors) {
  EXPECT_EQ(MemoryBase(100), 300 * kMb);
  EXPECT_EQ(MemoryBase(0), 300 * kMb);
  EXPECT_EQ(MemoryBase(500), 500 * kMb);
  EXPECT_EQ(ScaledThreads(128), 256);
  EXPECT_EQ(ScaledThreads(400), 400);
}

struct MemoryCase {
  const char* name;
  uint64_t resident;
  bool idle, control_clients, delivery_idle;
  std::optional<ExitReason> reason;
};

class WatchdogMemoryTest : public testing::TestWithParam<MemoryCase> {};

TEST_P(WatchdogMemoryTest, AppliesTheLimitThatFits) {
  const auto& c = GetParam();
  // Defaults: minthreads 128 -> T 256; maxmem 100 -> M 300 MB.
  auto verdict = CheckMemory(c.resident, MemoryBase(100), ScaledThreads(128), c.idle, c.control_clients,
                             c.delivery_idle);
  ASSERT_EQ(verdict.has_value(), c.reason.has_value());
  if (verdict) {
    EXPECT_EQ(verdict->reason, *c.reason);
  }
}

// The first memory threshold is 256 MB for T plus 300 MB for M, 556 MB. The second is 50 MB
// higher: 306 MB plus 300 MB, 606 MB.
constexpr uint64_t kFirst = 256 * kMb + 300 * kMb;
constexpr uint64_t kSecond = 306 * kMb + 300 * kMb;

// The first threshold applies only when idle and is exclusive, so it trips at one byte over. A
// busy process exits only past the second threshold. A connected control client or busy delivery
// prevents exit even at four times that.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogMemoryTest,
    testing::Values(MemoryCase{"IdleAtLimit", kFirst, true, false, true, std::nullopt},
                    MemoryCase{"IdleOverFirst", kFirst + 1, true, false, true, ExitReason::kMemoryWhileIdle},
                    MemoryCase{"BusyOverFirstOnly", kFirst + 1, false, false, true, std::nullopt},
                    MemoryCase{"BusyOverSecond", kSecond + 1, false, false, true, ExitReason::kMemoryDeliveryIdle},
                    MemoryCase{"ControlClientShields", kSecond * 4, false, true, true, std::nullopt},
                    MemoryCase{"DeliveryBusyShields", kSecond * 4, false, false, false, std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct HandleCase {
  const char* name;
  int64_t handles;
  bool idle, control_clients;
  std::optional<ExitReason> reason;
};

class WatchdogHandleTest : public testing::TestWithParam<HandleCase> {};

TEST_P(WatchdogHandleTest, FirstMatchingLimitWins) {
  const auto& c = GetParam();
  auto verdict = CheckHandles(c.handles, ScaledThreads(128), c.idle, c.control_clients);
  ASSERT_EQ(verdict.has_value(), c.reason.has_value());
  if (!verdict) return;
  EXPECT_EQ(verdict->reason, *c.reason);
  // The verdict code carries the handle count itself, and the message shows it followed by ",
  // clear now".
  EXPECT_EQ(verdict->code, c.handles);
  EXPECT_NE(verdict->message.find(std::to_string(c.handles) + ", clear now"), std::string::npos);
}

// With the default minthreads the limits are 15120, 17120 and 20120.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogHandleTest,
    testing::Values(HandleCase{"UnderAll", 15120, true, false, std::nullopt},
                    HandleCase{"FirstWhenIdle", 15121, true, false, ExitReason::kHandleLimit1},
                    HandleCase{"FirstNeedsIdle", 15121, false, false, std::nullopt},
                    HandleCase{"SecondWithoutControlClient", 17121, false, false, ExitReason::kHandleLimit2},
                    HandleCase{"SecondNeedsNoControlClient", 17121, false, true, std::nullopt},
                    HandleCase{"IdleOverSecondIsFirst", 17121, true, false, ExitReason::kHandleLimit1},
                    HandleCase{"ThirdAlways", 20121, false, true, ExitReason::kHandleLimit3}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(WatchdogMessageTest, TextsAreTheOperatorsKnown) {
  // 256 is the value ScaledThreads(128) returns. The texts are compared in full.
  auto memory = CheckMemory(kFirst + 1, MemoryBase(100), 256, true, false, true);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->message, "1.out of memory usage limit: " + std::to_string(kFirst + 1) + ", clear now");
  auto handles = CheckHandles(20121, 256, false, true);
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->message, "3. out of maximum handle count limit: 20121, clear now");
}

}  // namespace
}  // namespace fm
