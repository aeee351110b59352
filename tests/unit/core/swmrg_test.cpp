/*
 * Exercises CSWMRG, a lock shared by many readers or held by one writer. State() reports active
 * (reader count, -1 while a writer holds it, 0 when free) and the numbers of blocked readers and
 * writers. The tests watch those waiting counts to know a thread is really blocked before acting,
 * then sleep briefly so a wrong entry has time to show. Together they pin down writer priority: a
 * waiting writer goes before readers that wait or arrive later, and a writer's Done admits every
 * waiting reader at once. CSafeLocker wraps a read or write hold in a scope.
 */
#include "core/swmrg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fm {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, failing the test (instead of hanging) after two seconds.
template <typename Predicate>
bool WaitFor(Predicate done) {
  // steady_clock keeps the deadline unaffected by wall-clock changes during the test.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Yields rather than sleeps so state changes are seen quickly. The spin is bounded by the
    // deadline, so a broken lock fails the assertion instead of hanging the run.
    std::this_thread::yield();
  }
  return true;
}

// Records events from several threads under one mutex. Events returns a copy so the caller
// compares a stable list.
class EventOrder {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// On a free lock, neither WaitToRead nor WaitToWrite should block. active reads 1 after one read
// and -1 during a write.
TEST(SwmrgTest, FreeLockReadsAndWritesWithoutWaiting) {
  CSWMRG lock;
  lock.WaitToRead();
  EXPECT_EQ(lock.State().active, 1);
  lock.Done();
  lock.WaitToWrite();
  EXPECT_EQ(lock.State().active, -1);
  lock.Done();
  const CSWMRG::Snapshot state = lock.State();
  EXPECT_EQ(state.active, 0);
  EXPECT_EQ(state.waiting_readers, 0);
  EXPECT_EQ(state.waiting_writers, 0);
}

TEST(SwmrgTest, ReadersShare) {
  CSWMRG lock;
  lock.WaitToRead();
  std::thread other([&] {
    lock.WaitToRead();  // would hang here if readers excluded each other
    EXPECT_EQ(lock.State().active, 2);
    lock.Done();
  });
  other.join();
  // The other reader's Done lowers the count by one and does not release the reader still holding.
  EXPECT_EQ(lock.State().active, 1);
  lock.Done();
}

TEST(SwmrgTest, WriterExcludesReaders) {
  CSWMRG lock;
  lock.WaitToWrite();
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    lock.WaitToRead();
    entered = true;
    lock.Done();
  });
  // waiting_readers reaching 1 proves the reader is parked inside WaitToRead. The sleep then gives
  // a wrongly admitted reader time to set `entered`.
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_readers == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered);
  lock.Done();
  reader.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(lock.State().active, 0);
}

TEST(SwmrgTest, WriterExcludesWriters) {
  CSWMRG lock;
  lock.WaitToWrite();
  std::atomic<bool> entered{false};
  std::thread writer([&] {
    lock.WaitToWrite();
    entered = true;
    lock.Done();
  });
  // Same handshake as for readers: the second writer must be counted as waiting before its
  // exclusion is judged.
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_writers == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered);
  lock.Done();
  writer.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(lock.State().active, 0);
}

// With two reads held, releasing one leaves active at 1. The writer must keep waiting until the
// count reaches zero, not merely drop.
TEST(SwmrgTest, ReadersHoldingKeepWriterOut) {
  CSWMRG lock;
  lock.WaitToRead();
  lock.WaitToRead();
  std::atomic<bool> entered{false};
  std::thread writer([&] {
    lock.WaitToWrite();
    entered = true;
    lock.Done();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_writers == 1; }));
  lock.Done();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered) << "the writer got in while a reader still held the lock";
  lock.Done();
  writer.join();
  EXPECT_TRUE(entered);
}

// A reader that arrives while a writer waits must not join the readers already inside:
// it waits until the writer has been in and out.
TEST(SwmrgTest, WaitingWriterGoesBeforeNewReaders) {
  CSWMRG lock;
  EventOrder order;
  lock.WaitToRead();
  order.Add("first reader in");
  std::thread writer([&] {
    lock.WaitToWrite();
    order.Add("writer in");
    std::this_thread::sleep_for(10ms);
    order.Add("writer out");
    lock.Done();
  });
  // Waiting until the writer is counted guarantees the late reader arrives only after a writer is
  // queued.
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_writers == 1; }));
  std::thread late_reader([&] {
    lock.WaitToRead();
    order.Add("late reader in");
    lock.Done();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_readers == 1; }));
  // The late reader is blocked even though only a reader holds the lock. Sharing with it would
  // skip the queued writer.
  EXPECT_EQ(lock.State().active, 1);
  order.Add("first reader out");
  lock.Done();
  writer.join();
  late_reader.join();
  const std::vector<std::string> expected = {"first reader in", "first reader out", "writer in", "writer out",
                                             "late reader in"};
  EXPECT_EQ(order.Events(), expected);
}

// The reader queues first and the writer second. When the first writer releases, the later writer
// still goes ahead of the earlier reader.
TEST(SwmrgTest, WaitingWritersGoBeforeWaitingReaders) {
  CSWMRG lock;
  EventOrder order;
  lock.WaitToWrite();
  std::thread reader([&] {
    lock.WaitToRead();
    order.Add("reader");
    lock.Done();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_readers == 1; }));
  std::thread writer([&] {
    lock.WaitToWrite();
    order.Add("writer");
    lock.Done();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_writers == 1; }));
  lock.Done();
  reader.join();
  writer.join();
  const std::vector<std::string> expected = {"writer", "reader"};
  EXPECT_EQ(order.Events(), expected);
}

// The writer's Done hands the lock to all waiting readers in one step: right after it
// they all count as holders, and all of them are inside together.
TEST(SwmrgTest, DoneHandsOverToAllWaitingReadersAtOnce) {
  constexpr int kReaders = 5;
  CSWMRG lock;
  lock.WaitToWrite();
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      lock.WaitToRead();
      ++inside;
      while (!leave) std::this_thread::yield();
      lock.Done();
    });
  }
  // All five readers are blocked behind the writer, and none has entered.
  ASSERT_TRUE(WaitFor([&] { return lock.State().waiting_readers == kReaders; }));
  EXPECT_EQ(inside, 0);
  lock.Done();
  // Taken right after Done, before the readers may have woken. active equal to 5 shows Done itself
  // counted all of them, rather than each reader registering on wakeup.
  const CSWMRG::Snapshot after = lock.State();
  EXPECT_EQ(after.active, kReaders);
  EXPECT_EQ(after.waiting_readers, 0);
  EXPECT_TRUE(WaitFor([&] { return inside == kReaders; }));
  // Readers spin until `leave`, so reaching `inside == kReaders` proves all five held the lock
  // together.
  leave = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(lock.State().active, 0);
}

// Done with no holder leaves active at 0, and the lock still grants a write afterwards.
TEST(SwmrgTest, DoneOnAFreeLockChangesNothing) {
  CSWMRG lock;
  lock.Done();
  EXPECT_EQ(lock.State().active, 0);
  lock.WaitToWrite();
  EXPECT_EQ(lock.State().active, -1);
  lock.Done();
}

// Mode 1 takes a read and mode 0 a write, and each CSafeLocker releases its hold when its scope
// ends.
TEST(SwmrgTest, SafeLockerReadsWithModeOneAndWritesWithModeZero) {
  CSWMRG lock;
  {
    CSafeLocker first(lock, 1);
    CSafeLocker second(lock, 1);
    EXPECT_EQ(lock.State().active, 2);
  }
  EXPECT_EQ(lock.State().active, 0);
  {
    CSafeLocker writer(lock, 0);
    EXPECT_EQ(lock.State().active, -1);
  }
  EXPECT_EQ(lock.State().active, 0);
}

// Many threads mixing reads and writes: a writer is never inside with anyone else, and
// the plain counter the writers change is never seen torn or changing under a reader.
TEST(SwmrgTest, StressKeepsWritersAlone) {
  constexpr int kThreads = 6;
  constexpr int kMaxRounds = 20000;
  CSWMRG lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  std::atomic<bool> stop{false};
  long long counter = 0;  // guarded by `lock` alone
  // Summed after the joins from per-thread counts. `counter` must match this sum if no increment
  // was lost to overlapping writers.
  long long writes = 0;
  std::vector<long long> writes_per_thread(kThreads, 0);
  const auto deadline = std::chrono::steady_clock::now() + 600ms;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's random sequence is fixed by its index, though how threads interleave still
      // varies from run to run.
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      for (int round = 0; round < kMaxRounds && !stop; ++round) {
        // The clock is read only every 64 rounds. Any thread passing the deadline sets `stop` for
        // all, and kMaxRounds caps a fast machine.
        if ((round & 63) == 0 && std::chrono::steady_clock::now() > deadline) stop = true;
        // About one operation in eight is a write.
        if (random() % 8 == 0) {
          CSafeLocker guard(lock, CSafeLocker::kWrite);
          // The writer must be the only one inside, with no readers.
          if (++writers_inside != 1 || readers_inside != 0) ++violations;
          ++counter;
          if (random() % 4 == 0) std::this_thread::yield();
          ++writes_per_thread[t];
          --writers_inside;
        } else {
          CSafeLocker guard(lock, CSafeLocker::kRead);
          ++readers_inside;
          if (writers_inside != 0) ++violations;
          const long long seen = counter;
          if (random() % 16 == 0) std::this_thread::yield();
          // A writer that slipped in during the yield would have changed `counter` between the two
          // reads.
          if (counter != seen) ++violations;
          --readers_inside;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (long long n : writes_per_thread) writes += n;
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(counter, writes);
  EXPECT_GT(writes, 0);
  const CSWMRG::Snapshot state = lock.State();
  EXPECT_EQ(state.active, 0);
  EXPECT_EQ(state.waiting_readers, 0);
  EXPECT_EQ(state.waiting_writers, 0);
}

}  // namespace
}  // namespace fm
