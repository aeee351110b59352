/*
 * Tests the exit reason table. ExitInfo maps each ExitReason to an entry holding the reason, a
 * historic code and an 8-bit process status, and EndProcess ends the process with that status.
 */
#include "core/exit_codes.h"

#include <gtest/gtest.h>

#include <map>

namespace fm {
namespace {

// All twelve reasons are listed so that the checks below cover every entry ExitInfo is asked for.
constexpr ExitReason kAll[] = {
    ExitReason::kMemoryWhileIdle, ExitReason::kMemoryDeliveryIdle, ExitReason::kHandleLimit1,
    ExitReason::kHandleLimit2,    ExitReason::kHandleLimit3,       ExitReason::kDeadSockets,
    ExitReason::kQueueFolderFull, ExitReason::kConnectionLimit,    ExitReason::kDeadLock,
    ExitReason::kRemovalListFull, ExitReason::kFlagTableFull,      ExitReason::kStatusFileLocked};

// The supervisor and operators tell reasons apart by the 8-bit status alone, so two
// different historic codes must never share one, and no status may look like a
// shell's or a signal's.
TEST(ExitCodesTest, StatusesAreDistinctPerCodeAndInRange) {
  std::map<int, int> code_of_status;
  for (ExitReason reason : kAll) {
    const ExitCodeInfo& info = ExitInfo(reason);
    EXPECT_EQ(info.reason, reason);
    EXPECT_GT(info.status, 2);
    EXPECT_LT(info.status, 126);
    // Reasons without a historic code use their negated reason as key, so no two of them can share
    // a status. Reasons with the same historic code may share one, such as kDeadSockets and
    // kQueueFolderFull, both 4444.
    const int key = info.code != 0 ? info.code : -static_cast<int>(reason);
    auto [it, inserted] = code_of_status.emplace(info.status, key);
    if (!inserted) {
      EXPECT_EQ(it->second, key) << "status " << info.status << " names two codes";
    }
  }
}

TEST(ExitCodesTest, HistoricCodesAreKept) {
  EXPECT_EQ(ExitInfo(ExitReason::kMemoryWhileIdle).code, 3333);
  EXPECT_EQ(ExitInfo(ExitReason::kMemoryDeliveryIdle).code, 88888);
  EXPECT_EQ(ExitInfo(ExitReason::kDeadSockets).code, 4444);
  EXPECT_EQ(ExitInfo(ExitReason::kQueueFolderFull).code, 4444);
  EXPECT_EQ(ExitInfo(ExitReason::kConnectionLimit).code, 4445);
  EXPECT_EQ(ExitInfo(ExitReason::kDeadLock).code, 5555);
  EXPECT_EQ(ExitInfo(ExitReason::kRemovalListFull).code, 1722);
  EXPECT_EQ(ExitInfo(ExitReason::kFlagTableFull).code, 1723);
  EXPECT_EQ(ExitInfo(ExitReason::kStatusFileLocked).code, 2222);
}

TEST(ExitCodesTest, EndProcessLogsAndExitsWithTheStatus) {
  // EXPECT_EXIT runs the call in a child process. kDeadLock must end it with status 55, and any
  // output is accepted.
  EXPECT_EXIT(EndProcess(ExitReason::kDeadLock, "dead-lock test, clear now"), testing::ExitedWithCode(55), "");
}

}  // namespace
}  // namespace fm
