#include "platform/cpu_times.h"

#include <gtest/gtest.h>

namespace fm::platform {
namespace {

TEST(CpuTimesTest, ParsesTheMachineLineOnly) {
  struct Case {
    const char* text;
    std::optional<CpuTimes> expected;
  };
  const Case cases[] = {
      // guest and guest_nice (the last two) are inside user and nice already
      {"cpu  10 1 20 300 5 2 3 4 7 8\ncpu0 5 0 10 150 2 1 1 2 0 0\n", CpuTimes{300, 345}},
      {"cpu 1 2 3 4\n", CpuTimes{4, 10}},
      {"cpu  1 2 3\n", std::nullopt},       // no idle field
      {"cpu0 1 2 3 4 5 6 7 8\n", std::nullopt},  // a single processor's line
      {"intr 1 2 3\n", std::nullopt},
      {"cpu  x 2 3 4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<CpuTimes> got = ParseCpuTimes(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->idle, c.expected->idle) << c.text;
    EXPECT_EQ(got->total, c.expected->total) << c.text;
  }
}

TEST(CpuTimesTest, IdleShareOfAnInterval) {
  EXPECT_DOUBLE_EQ(IdleShare({100, 1000}, {150, 1200}), 0.25);
  EXPECT_DOUBLE_EQ(IdleShare({100, 1000}, {100, 1000}), 1.0);  // no time passed: nothing was busy
  EXPECT_DOUBLE_EQ(IdleShare({100, 1000}, {90, 1100}), 0.0);   // a counter that went back counts as busy
}

TEST(CpuTimesTest, ReadsThisMachine) {
  const std::optional<CpuTimes> times = ReadCpuTimes();
  ASSERT_TRUE(times);
  EXPECT_GT(times->total, 0u);
  EXPECT_LE(times->idle, times->total);
}

}  // namespace
}  // namespace fm::platform
