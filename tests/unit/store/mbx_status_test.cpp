/*
 * Tests a folder's status record: 48 bytes of little-endian 32-bit words, built by EncodeMbxStatus
 * and read by DecodeMbxStatus, and the file that MbxStatusFile keeps it in. Create writes the file
 * only when it does not exist yet. Update hands a record to a callback and writes it back, and a
 * file that is too short is treated as a zeroed record. NextUID, NextUIDs, AddCounts and SubCounts
 * change the record on disk. The tests cover the encoding and rounding to kilobytes, and that UIDs
 * drawn by two threads never repeat. They also check that counters stay within bounds and that the
 * process ends when the lock on the record is never granted.
 */
#include "store/mbx_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/exit_codes.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// Each field gets a different value, so a field written at the wrong offset shows up in the byte
// comparison.
MbxStatus Sample() {
  MbxStatus s;
  s.flags = 0x4B | kMbxCountsValid;
  s.size_kb = 0x01020304;
  s.count = 0x11121314;
  s.unseen = 0x21222324;
  s.recent = 0x31323334;
  s.uidvalidity = 0x41424344;
  s.created_high = 0x51525354;
  s.created = 0x0102030405060708;
  s.lastuid = 0x61626364;
  return s;
}

// Lowest byte first: Le32(0x01020304) gives the bytes 04 03 02 01.
std::string Le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

void ExpectSame(const MbxStatus& a, const MbxStatus& b) { EXPECT_EQ(EncodeMbxStatus(a), EncodeMbxStatus(b)); }

TEST(MbxStatusTest, EncodesEveryFieldAtItsOffsetAndDecodesBack) {
  const MbxStatus sample = Sample();
  // The twelve words in order are flags, size_kb, a zero word, count, unseen, recent, uidvalidity,
  // created_high, the low then high half of created, lastuid and a zero word. The flags word is
  // 0xCB, which is 0x4B with kMbxCountsValid added.
  std::string expected = Le32(0xCB) + Le32(0x01020304) + Le32(0) + Le32(0x11121314) + Le32(0x21222324) +
                         Le32(0x31323334) + Le32(0x41424344) + Le32(0x51525354) + Le32(0x05060708) +
                         Le32(0x01020304) + Le32(0x61626364) + Le32(0);
  ASSERT_EQ(expected.size(), kMbxStatusBytes);
  EXPECT_EQ(EncodeMbxStatus(sample), expected);

  MbxStatus decoded;
  ASSERT_TRUE(DecodeMbxStatus(expected, decoded));
  ExpectSame(decoded, sample);
  EXPECT_EQ(decoded.created, sample.created);
  // A record one byte short of 48 fails to decode.
  EXPECT_FALSE(DecodeMbxStatus(expected.substr(0, 47), decoded));
}

TEST(MbxStatusTest, SizeInKbRoundsUp) {
  // Sizes round up to whole kilobytes: 1024 gives 1 and 1025 gives 2. Negative sizes give 0, and
  // very large sizes are capped at kMaxMbxSizeKb.
  EXPECT_EQ(SizeInKb(-5), 0u);
  EXPECT_EQ(SizeInKb(0), 0u);
  EXPECT_EQ(SizeInKb(1), 1u);
  EXPECT_EQ(SizeInKb(1024), 1u);
  EXPECT_EQ(SizeInKb(1025), 2u);
  EXPECT_EQ(SizeInKb(std::int64_t{1} << 50), kMaxMbxSizeKb);
}

TEST(MbxStatusTest, CreateRefusesAnExistingFileAndReadsBack) {
  test::TempFolder home;
  MbxStatusFile file(home.path());
  EXPECT_FALSE(file.Exists());
  MbxStatus read;
  EXPECT_FALSE(file.Read(read));
  ASSERT_TRUE(file.Create(Sample()));
  EXPECT_TRUE(file.Exists());
  ASSERT_TRUE(file.Read(read));
  ExpectSame(read, Sample());
  // Create on an existing file fails and leaves the earlier record intact.
  EXPECT_FALSE(file.Create(MbxStatus{}));
  ASSERT_TRUE(file.Read(read));
  ExpectSame(read, Sample());
}

TEST(MbxStatusTest, ShortFileFailsToReadAndUpdatesFromZero) {
  // Both an empty file and a 47-byte file fail Read. Update still runs, hands the callback a
  // zeroed record and writes back a full 48 bytes. lastuid is then 0, so NextUID gives 1.
  for (std::size_t length : {std::size_t{0}, std::size_t{47}}) {
    SCOPED_TRACE(length);
    test::TempFolder home;
    home.Write(kMbxStatusFile, std::string(length, '\x7F'));
    MbxStatusFile file(home.path());
    MbxStatus read;
    EXPECT_FALSE(file.Read(read));
    ASSERT_TRUE(file.Update([](MbxStatus& s) {
      ExpectSame(s, MbxStatus{});
      s.flags = kMbxCountsValid;
    }));
    EXPECT_EQ(home.Read(kMbxStatusFile).size(), kMbxStatusBytes);
    ASSERT_TRUE(file.Read(read));
    EXPECT_EQ(read.flags, kMbxCountsValid);
    EXPECT_EQ(file.NextUID(), 1u);
  }
}

TEST(MbxStatusTest, MissingFileChangesNothing) {
  test::TempFolder home;
  MbxStatusFile file(home.path());
  // NextUID returns 0 to signal failure. None of these calls creates the missing file.
  EXPECT_EQ(file.NextUID(), 0u);
  EXPECT_FALSE(file.AddCounts(1, 1, 1, 100));
  EXPECT_FALSE(file.Update([](MbxStatus&) {}));
  EXPECT_FALSE(file.Exists());
}

TEST(MbxStatusTest, NextUidCountsOnFromLastUid) {
  test::TempFolder home;
  MbxStatusFile file(home.path());
  MbxStatus start;
  start.lastuid = 41;
  ASSERT_TRUE(file.Create(start));
  EXPECT_EQ(file.NextUID(), 42u);
  EXPECT_EQ(file.NextUID(), 43u);
  // A group takes a run of UIDs and the record keeps the last of them.
  EXPECT_EQ(file.NextUIDs(5), 44u);
  EXPECT_EQ(file.NextUIDs(0), 0u);
  MbxStatus read;
  ASSERT_TRUE(file.Read(read));
  EXPECT_EQ(read.lastuid, 48u);
  EXPECT_EQ(file.NextUID(), 49u);
}

// Two threads each draw 1000 UIDs. Getting exactly 2000 distinct values from 1 to 2000 shows that
// each read-increment-write of lastuid finishes before the next one begins.
TEST(MbxStatusTest, ConcurrentNextUidNeverRepeats) {
  test::TempFolder home;
  MbxStatusFile file(home.path());
  ASSERT_TRUE(file.Create(MbxStatus{}));
  std::vector<std::uint32_t> a, b;
  auto draw = [&file](std::vector<std::uint32_t>& into) {
    for (int i = 0; i < 1000; ++i) into.push_back(file.NextUID());
  };
  std::thread first(draw, std::ref(a));
  std::thread second(draw, std::ref(b));
  first.join();
  second.join();
  std::set<std::uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 2000u);
}

struct CountCase {
  const char* name;
  MbxStatus before;  // only count, unseen, recent and size_kb matter
  bool add;
  int count, unseen, recent;
  std::int64_t bytes;
  std::uint32_t count_after, unseen_after, recent_after, size_after;
};

// lastuid of 7 and kMbxCountsValid act as markers that the counter updates must leave unchanged.
MbxStatus Counters(std::uint32_t count, std::uint32_t unseen, std::uint32_t recent, std::uint32_t size_kb) {
  MbxStatus s;
  s.count = count;
  s.unseen = unseen;
  s.recent = recent;
  s.size_kb = size_kb;
  s.flags = kMbxCountsValid;
  s.lastuid = 7;
  return s;
}

TEST(MbxStatusTest, CountersStayWithinTheirBounds) {
  // Negative inputs count as 0, and byte sizes round up to kilobytes: 1500 bytes add 2 KB, giving
  // 12. Adding caps unseen at the new count, 7 becomes 3, and caps size at kMaxMbxSizeKb.
  // Subtracting stops at 0 and keeps at least 1 KB while any mail remains: 3 - 10 becomes 1. It
  // clears the size once count reaches 0 and cuts unseen down to count.
  const CountCase cases[] = {
      {"add one", Counters(2, 1, 0, 10), true, 1, 1, 1, 1500, 3, 2, 1, 12},
      {"add negative is zero", Counters(2, 1, 1, 10), true, -1, -4, -2, -100, 2, 1, 1, 10},
      {"add caps unseen at count", Counters(2, 2, 0, 10), true, 1, 5, 0, 0, 3, 3, 0, 10},
      {"add caps size", Counters(1, 0, 0, kMaxMbxSizeKb - 1), true, 1, 0, 0, 4096, 2, 0, 0, kMaxMbxSizeKb},
      {"sub one", Counters(3, 2, 1, 12), false, 1, 1, 1, 2048, 2, 1, 0, 10},
      {"sub stops at zero", Counters(2, 1, 0, 5), false, 1, 4, 3, 0, 1, 0, 0, 5},
      {"sub keeps size while mail remains", Counters(2, 1, 1, 3), false, 1, 0, 0, 10 * 1024, 1, 1, 1, 1},
      {"sub to empty clears size", Counters(1, 0, 0, 9), false, 1, 0, 0, 1024, 0, 0, 0, 0},
      {"sub keeps unseen within count", Counters(2, 2, 0, 4), false, 1, 0, 0, 1024, 1, 1, 0, 3},
      {"sub negative is zero", Counters(2, 1, 1, 4), false, -1, -1, -1, -1, 2, 1, 1, 4},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder home;
    MbxStatusFile file(home.path());
    ASSERT_TRUE(file.Create(c.before));
    ASSERT_TRUE(c.add ? file.AddCounts(c.count, c.unseen, c.recent, c.bytes)
                      : file.SubCounts(c.count, c.unseen, c.recent, c.bytes));
    MbxStatus after;
    ASSERT_TRUE(file.Read(after));
    EXPECT_EQ(after.count, c.count_after);
    EXPECT_EQ(after.unseen, c.unseen_after);
    EXPECT_EQ(after.recent, c.recent_after);
    EXPECT_EQ(after.size_kb, c.size_after);
    EXPECT_EQ(after.flags, kMbxCountsValid);  // nothing else moves
    EXPECT_EQ(after.lastuid, 7u);
  }
}

TEST(MbxStatusDeathTest, LockNeverGrantedEndsTheProcess) {
  test::TempFolder home;
  MbxStatusFile file(home.path());
  ASSERT_TRUE(file.Create(MbxStatus{}));
  // Another open file description holding the lock stands in for a stuck holder.
  int holder = ::open(file.Path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_len = static_cast<off_t>(kMbxStatusBytes);
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
  // NextUID in the death test's child never gets the lock and exits with the status that belongs
  // to ExitReason::kStatusFileLocked.
  EXPECT_EXIT(file.NextUID(), testing::ExitedWithCode(ExitInfo(ExitReason::kStatusFileLocked).status), "");
  ::close(holder);
  // Once close releases the lock, NextUID in this process succeeds and gives 1, so the child's
  // attempt changed nothing in the record.
  EXPECT_EQ(file.NextUID(), 1u);
}

}  // namespace
}  // namespace fm
