#include "platform/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fm::platform {
namespace {

struct Work {
  int id = 0;
  int group = -1;  // the group that covered it, filled in by its leader
};

// Many threads commit at once through a step that takes a moment: every item is covered
// exactly once, groups do not overlap in time, and an item is only covered by a group that
// started after it was queued (the step covers what was there when it began).
TEST(GroupCommitTest, EveryItemIsCoveredOnceByAGroupStartedAfterIt) {
  std::mutex lock;
  GroupCommit<Work> commit;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  int groups = 0;  // counted in `after`, under the lock
  std::atomic<int> started{0};
  std::vector<int> covered_count(200, 0);
  std::vector<int> queued_before(200, 0);
  std::vector<int> group_started(200, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      Work mine;
      mine.id = i;
      std::unique_lock held(lock);
      queued_before[i] = started.load();
      commit.Commit(
          held, mine,
          [&](std::vector<Work*>& group) {
            if (running.fetch_add(1) != 0) overlapped = true;
            const int number = started.fetch_add(1) + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (Work* work : group) {
              work->group = number;
              ++covered_count[work->id];
              group_started[work->id] = number;
            }
            running.fetch_sub(1);
          },
          [&] { ++groups; });
      EXPECT_FALSE(held.owns_lock());
      EXPECT_GT(mine.group, 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(covered_count[i], 1) << i;
    EXPECT_GT(group_started[i], queued_before[i]) << i;
  }
  EXPECT_EQ(groups, started.load());
  EXPECT_TRUE(commit.Idle());
}

// A lone caller leads its own group of one, and `after` sees the object idle, so it may
// destroy it there (SyncFolderShared drops the folder's entry that way).
TEST(GroupCommitTest, ALoneCallerLeadsAndMayDestroyTheObjectInAfter) {
  std::mutex lock;
  auto commit = std::make_unique<GroupCommit<Work>>();
  Work mine;
  std::size_t size = 0;
  std::unique_lock held(lock);
  commit->Commit(
      held, mine, [&](std::vector<Work*>& group) { size = group.size(); },
      [&] {
        ASSERT_TRUE(commit->Idle());
        commit.reset();
      });
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(commit, nullptr);
  EXPECT_FALSE(held.owns_lock());
}

}  // namespace
}  // namespace fm::platform
