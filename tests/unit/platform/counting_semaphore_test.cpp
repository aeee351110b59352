#include "platform/counting_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fm::platform {
namespace {

// Threads pass one token through a shared semaphore: it is never held twice, and a
// release that failed to wake a sleeper would stop them all for good, which ctest's time
// limit reports.
TEST(CountingSemaphoreTest, OneTokenAmongManyThreadsIsNeverLostOrDoubled) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  CountingSemaphore token;
  std::atomic<int> holders{0};
  std::atomic<int> doubled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        token.Acquire();
        if (++holders != 1) ++doubled;
        if ((round + t) % 8 == 0) std::this_thread::yield();
        --holders;
        token.Release();
      }
    });
  }
  token.Release();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(doubled, 0);
}

TEST(CountingSemaphoreTest, ReleaseOfManyLetsAsManyThrough) {
  CountingSemaphore gate;
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&] {
      gate.Acquire();
      ++through;
    });
  }
  gate.Release(3);
  while (through < 3) std::this_thread::yield();
  EXPECT_EQ(through, 3);
  gate.Release(2);
  for (auto& thread : waiters) thread.join();
  EXPECT_EQ(through, 5);
}

}  // namespace
}  // namespace fm::platform
