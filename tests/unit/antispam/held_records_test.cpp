/*
 * Tests how held records are named, which names may reach a file, and how stored records are read
 * back. WriteHeldRecord stores a sender and recipient under the folder's pending area.
 * ListHeldRecords reads the stored records oldest first, and ReadHeldRecord reads one back from
 * the path HeldRecordPath gives.
 */
#include "antispam/held_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fm {
namespace {

TEST(HeldRecords, NewNamesCarryTheQueueNameAndARandomPart) {
  const std::string queue = "02026121319253600017";
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const std::string name = NewHeldRecordName(queue, 3);
    // The ".3." adds three characters and the random part adds twenty.
    ASSERT_EQ(name.size(), queue.size() + 3 + 20) << name;
    EXPECT_TRUE(name.starts_with(queue + ".3.")) << name;
    EXPECT_TRUE(IsHeldRecordName(name)) << name;
    EXPECT_EQ(QueueNameTime(name), QueueNameTime(queue));
    names.insert(name);
  }
  // Fifty names from one queue name and counter all differ, so the random part changes each time.
  EXPECT_EQ(names.size(), 50u);  // knowing the arrival and the counter does not name a record
}

// A valid name is queue digits, a dot and a counter, optionally followed by a dot and twenty
// digits. Empty, leading or doubled dots, slashes and letters are refused.
TEST(HeldRecords, NamesThatMayReachAFile) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"02026121319253600017.3.01234567890123456789", true},
      {"02026121319253600017.3", true},  // written before names had a random part
      {"", false},
      {".02026", false},
      {"0202..3", false},
      {"../conf/x", false},
      {"02026/3", false},
      {"02026.3.abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHeldRecordName(c.name), c.valid) << c.name;
}

TEST(HeldRecords, ListedOldestFirstSkippingBrokenFiles) {
  const std::string folder = ::testing::TempDir() + "held_" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WriteHeldRecord(folder, "02026121319253600017.2.11111111111111111111", "b@remote.test",
                              "alice@example.test"));
  ASSERT_TRUE(WriteHeldRecord(folder, "02026010100000000001.1", "a@remote.test", "bob@example.test"));
  // This file has no "to:" line and notes.txt has no record name, so the listing skips both.
  std::ofstream(folder + "/pending/02026010100000000002.1.txt") << "uidl: x\r\nfrom: nobody@x.test\r\n";
  std::ofstream(folder + "/pending/notes.txt") << "from: a\r\nto: b\r\n";

  // Records are ordered by the time in the queue name, so the January record comes first although
  // it was written second.
  const std::vector<HeldRecord> records = ListHeldRecords(folder);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "02026010100000000001.1");
  EXPECT_EQ(records[0].from, "a@remote.test");
  EXPECT_EQ(records[0].to, "bob@example.test");
  EXPECT_EQ(records[0].held_since, QueueNameTime("02026010100000000001"));
  EXPECT_EQ(records[1].to, "alice@example.test");

  std::string from, to;
  ASSERT_TRUE(ReadHeldRecord(HeldRecordPath(folder, records[1].name), from, to));
  EXPECT_EQ(from, "b@remote.test");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace fm
