#include "delivery/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

std::string QueuedName(int i) { return "20261214013300" + std::to_string(1000000 + i) + "0000.eml"; }

// More arrivals than one read of the kernel's queue holds come back in one call, names of
// other suffixes left out; what arrives after that call comes with the next one.
TEST(FolderWatchTest, TakesEveryArrivalAcrossReadsAndLaterOnesNextTime) {
  TempFolder folder;
  StopSignal stop;
  FolderWatch watch(folder.path(), stop);
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    expected.push_back(QueuedName(i));
    folder.Write(expected.back(), "x");
    folder.Write(".spare-" + std::to_string(i) + ".tmp", "x");
  }
  std::vector<std::string> names;
  ASSERT_TRUE(watch.TakeArrivals(".eml", names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);

  names.clear();
  EXPECT_TRUE(watch.TakeArrivals(".eml", names));
  EXPECT_TRUE(names.empty());
  folder.Write(QueuedName(300), "x");
  EXPECT_TRUE(watch.Sleep(std::chrono::milliseconds(2000), true));
  ASSERT_TRUE(watch.TakeArrivals(".EML", names));
  EXPECT_EQ(names, std::vector<std::string>{QueuedName(300)});
}

}  // namespace
}  // namespace fm
