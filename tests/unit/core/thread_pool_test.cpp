/*
 * Drives CThreadPool and COrderedPool through JobProc, which serves a heap-allocated Job and
 * deletes it in Release. Probe counters show the test how many jobs were started and released, so
 * it can check that each posted job is released exactly once, whether it was served, cleared,
 * thrown from or dropped. Limits, stack size and idle timeout are set before Start. The tests then
 * Post jobs and read WorkerCount, IdleCount, ServedCount and PostedCount while polling with
 * WaitFor. Blocking jobs held behind a latch make workers busy on purpose to force growth,
 * queueing and ordering.
 */
#include "core/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fm {
namespace {

using namespace std::chrono_literals;

// What the test sees of the jobs it posted.
struct Probe {
  // entered counts Serve calls and released counts Release calls. A gap between them marks jobs
  // dropped without service.
  std::atomic<int> entered{0};
  std::atomic<int> released{0};
  std::mutex lock;
  // Workers append concurrently, so reads and writes go through `lock`. The order records which
  // job was served first.
  std::vector<std::string> served_tags;
};

struct Job {
  Probe* probe = nullptr;
  int priority = 0;
  std::string tag;
  // Receives the pool's stop flag, so long work can end when the pool shuts down.
  std::function<void(const std::atomic<bool>& stop)> work;
};

class JobProc : public CThreadProc<Job*> {
 public:
  // entered rises before the work runs, so a test that sees it knows the job has started, even a
  // blocker that never returns on its own.
  void Serve(Job* job, const std::atomic<bool>& stop) override {
    ++job->probe->entered;
    {
      std::lock_guard lock(job->probe->lock);
      job->probe->served_tags.push_back(job->tag);
    }
    if (job->work) job->work(stop);
  }
  // Release owns the Job and deletes it. The tests expect one call per posted job.
  void Release(Job* job) override {
    ++job->probe->released;
    delete job;
  }
};

using Pool = CThreadPool<JobProc, Job*>;
using OrderedPool = COrderedPool<JobProc, Job*>;

Job* MakeJob(Probe& probe, std::function<void(const std::atomic<bool>&)> work = {}, std::string tag = {},
             int priority = 0) {
  return new Job{&probe, priority, std::move(tag), std::move(work)};
}

// Blocks the worker that serves it until the test opens the gate.
Job* MakeBlocker(Probe& probe, std::latch& gate) {
  // The gate is captured by reference. Each test must count it down before the pool is destroyed,
  // or the worker stays blocked.
  return MakeJob(probe, [&gate](const std::atomic<bool>&) { gate.wait(); }, "blocker");
}

// Polls every millisecond for up to three seconds by default.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// CPU time of the whole process, used to show that idle workers block rather than spin.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct LimitsCase {
  const char* name;
  int min, max;
  int expected_min, expected_max;
};

class ThreadPoolLimitsTest : public testing::TestWithParam<LimitsCase> {};

// SetLimits returns the minimum it kept and creates no workers.
TEST_P(ThreadPoolLimitsTest, TakesSaneLimitsElseFallsBack) {
  const auto& c = GetParam();
  Pool pool;
  EXPECT_EQ(pool.SetLimits(c.min, c.max), c.expected_min);
  EXPECT_EQ(pool.MinWorkers(), c.expected_min);
  EXPECT_EQ(pool.MaxWorkers(), c.expected_max);
  EXPECT_EQ(pool.WorkerCount(), 0);
}

// A minimum below 1 or a maximum below the minimum makes the pool fall back to 5 and 10.
INSTANTIATE_TEST_SUITE_P(Table, ThreadPoolLimitsTest,
                         testing::Values(LimitsCase{"Taken", 3, 10, 3, 10}, LimitsCase{"Single", 1, 1, 1, 1},
                                         LimitsCase{"ZeroMin", 0, 4, 5, 10},
                                         LimitsCase{"MaxBelowMin", 8, 4, 5, 10},
                                         LimitsCase{"NegativeMin", -2, 4, 5, 10}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

struct StackCase {
  int kilobytes;
  std::size_t bytes;
};

class ThreadPoolStackTest : public testing::TestWithParam<StackCase> {};

// Zero or negative sizes mean the default (0). From 1 to 127 KB the floor is 128 KB. Up to 1023
// the size is kept, so 512 gives 524288 bytes. 1024 and above mean the default again.
TEST_P(ThreadPoolStackTest, SmallStacksHaveAFloorAndLargeOnesMeanDefault) {
  EXPECT_EQ(WorkerStackBytes(GetParam().kilobytes), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadPoolStackTest,
                         testing::Values(StackCase{0, 0}, StackCase{-4, 0}, StackCase{1, 128 * 1024},
                                         StackCase{127, 128 * 1024}, StackCase{512, 512 * 1024},
                                         StackCase{1023, 1023 * 1024}, StackCase{1024, 0}, StackCase{65536, 0}));

// pthread_getattr_np reads the stack size the serving thread actually got, so this checks the
// attribute reached thread creation.
TEST(ThreadPoolTest, WorkersRunOnTheStackSizeAsked) {
  Probe probe;
  std::atomic<std::size_t> stack_bytes{0};
  Pool pool;
  pool.SetStackKilobytes(256);
  ASSERT_EQ(pool.Start(1, 1), 1);
  pool.Post(MakeJob(probe, [&](const std::atomic<bool>&) {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }
    stack_bytes = size;
  }));
  ASSERT_TRUE(WaitFor([&] { return pool.ServedCount() == 1; }));
  EXPECT_EQ(stack_bytes.load(), 256u * 1024);
}

TEST(ThreadPoolTest, IdlePoolKeepsMinimumAsleep) {
  Pool pool;
  pool.SetIdleTimeout(20ms);
  // Start creates all four minimum workers at once.
  ASSERT_EQ(pool.Start(4, 8), 1);
  EXPECT_EQ(pool.WorkerCount(), 4);
  ASSERT_TRUE(WaitFor([&] { return pool.IdleCount() == 4; }));

  auto cpu_before = ProcessCpuTime();
  std::this_thread::sleep_for(300ms);
  auto cpu_used = ProcessCpuTime() - cpu_before;

  // The idle timeout passed many times over: the minimum stays, and nobody polled.
  EXPECT_EQ(pool.WorkerCount(), 4);
  EXPECT_EQ(pool.IdleCount(), 4);
  // Over 300 ms with a 20 ms timeout, the limit of 30 ms of CPU checks that idle workers block
  // rather than spin.
  EXPECT_LT(cpu_used, 30ms);
}

TEST(ThreadPoolTest, GrowsToMaximumUnderLoadThenShrinksToMinimum) {
  Probe probe;
  std::latch gate{1};
  Pool pool;
  pool.SetIdleTimeout(200ms);
  ASSERT_EQ(pool.Start(3, 10), 1);
  // Twenty blockers against a maximum of 10: ten start and ten stay queued.
  for (int i = 0; i < 20; ++i) pool.Post(MakeBlocker(probe, gate));

  ASSERT_TRUE(WaitFor([&] { return probe.entered == 10; }));
  std::this_thread::sleep_for(20ms);  // room for a wrong extra worker to show up
  EXPECT_EQ(pool.WorkerCount(), 10);
  EXPECT_EQ(probe.entered, 10);
  EXPECT_EQ(pool.IdleCount(), 0);

  gate.count_down();
  ASSERT_TRUE(WaitFor([&] { return pool.ServedCount() == 20; }));
  auto drained = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return pool.WorkerCount() == 3; }));
  // Shrinking waits on the idle timeout. The check allows 100 ms of the 200 ms timeout as slack
  // for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - drained, 100ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.WorkerCount(), 3);
  EXPECT_TRUE(WaitFor([&] { return pool.IdleCount() == 3; }));
  EXPECT_EQ(probe.released, 20);
}

// With no Start, workers are created on demand. Because each post waits until every worker is
// idle, one worker serves all five.
TEST(ThreadPoolTest, BelowItsMinimumAPoolMakesAThreadOnlyForWorkThatWouldWait) {
  Probe probe;
  Pool pool;
  pool.SetLimits(8, 8);  // not started: workers come as requests arrive
  for (int i = 0; i < 5; ++i) {
    pool.Post(MakeJob(probe));
    ASSERT_TRUE(WaitFor([&] { return probe.released == i + 1 && pool.IdleCount() == pool.WorkerCount(); }));
  }
  EXPECT_EQ(pool.WorkerCount(), 1) << "the idle worker took every request";

  // Requests that find every worker busy each bring one more, and the pool keeps them.
  std::latch gate(1);
  // The first blocker takes the idle worker. The next two each find every worker busy and add one,
  // giving 3. entered reaches 8 with the earlier five.
  for (int i = 0; i < 3; ++i) pool.Post(MakeBlocker(probe, gate));
  ASSERT_TRUE(WaitFor([&] { return probe.entered == 8; }));
  EXPECT_EQ(pool.WorkerCount(), 3);
  gate.count_down();
  // Once idle, the three workers are kept, since they are still below the minimum of 8.
  ASSERT_TRUE(WaitFor([&] { return probe.released == 8 && pool.IdleCount() == 3; }));
  EXPECT_EQ(pool.WorkerCount(), 3);
}

TEST(ThreadPoolTest, IdleWorkerTakesAPostedRequestPromptly) {
  Probe probe;
  Pool pool;
  ASSERT_EQ(pool.Start(2, 2), 1);
  std::vector<std::chrono::nanoseconds> delays;
  // Twenty-one samples. nth_element puts the median at index 10, so a few slow wakeups do not fail
  // the test.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(WaitFor([&] { return pool.IdleCount() == 2; }));
    // -1 means the job has not run yet.
    std::atomic<std::chrono::nanoseconds::rep> delay{-1};
    auto posted = std::chrono::steady_clock::now();
    pool.Post(MakeJob(probe, [&delay, posted](const std::atomic<bool>&) {
      delay = (std::chrono::steady_clock::now() - posted).count();
    }));
    ASSERT_TRUE(WaitFor([&] { return delay >= 0; }));
    delays.emplace_back(delay.load());
  }
  std::nth_element(delays.begin(), delays.begin() + 10, delays.end());
  EXPECT_LT(delays[10], 10ms);
}

// The only worker is blocked, so all five jobs queue first. They are then served by rising
// priority number, with ties in posting order: 1a, 1b, 3, 5a, 5b.
TEST(ThreadPoolTest, OrderedPoolServesSmallestNumberFirstAndEqualsInPostOrder) {
  Probe probe;
  std::latch gate{1};
  OrderedPool pool;
  ASSERT_EQ(pool.Start(1, 1), 1);
  pool.Post(MakeBlocker(probe, gate));
  ASSERT_TRUE(WaitFor([&] { return probe.entered == 1; }));

  struct Posting {
    int priority;
    const char* tag;
  };
  for (auto [priority, tag] : {Posting{5, "5a"}, Posting{1, "1a"}, Posting{5, "5b"}, Posting{3, "3"},
                               Posting{1, "1b"}}) {
    pool.Post(MakeJob(probe, {}, tag, priority));
  }
  gate.count_down();
  ASSERT_TRUE(WaitFor([&] { return pool.ServedCount() == 6; }));
  std::lock_guard lock(probe.lock);
  EXPECT_EQ(probe.served_tags, (std::vector<std::string>{"blocker", "1a", "1b", "3", "5a", "5b"}));
}

TEST(ThreadPoolTest, ClearQueueReleasesEachQueuedRequestOnce) {
  Probe probe;
  std::latch gate{1};
  Pool pool;
  ASSERT_EQ(pool.Start(1, 1), 1);
  pool.Post(MakeBlocker(probe, gate));
  ASSERT_TRUE(WaitFor([&] { return probe.entered == 1; }));
  for (int i = 0; i < 5; ++i) pool.Post(MakeJob(probe));

  // Releases the five queued jobs. A second call finds nothing to release, and the blocker in
  // service is untouched.
  pool.ClearQueue();
  EXPECT_EQ(probe.released, 5);
  pool.ClearQueue();
  EXPECT_EQ(probe.released, 5);

  gate.count_down();
  // The blocker is released only after finishing its service, making 6 releases and 1 served.
  ASSERT_TRUE(WaitFor([&] { return probe.released == 6; }));
  EXPECT_EQ(pool.ServedCount(), 1);
  EXPECT_EQ(probe.entered, 1);
}

// Destruction releases the three queued jobs without serving them, sets the stop flag so the
// looping job ends, and releases that job too: 4 releases, 1 entered.
TEST(ThreadPoolTest, DestructorReleasesQueuedRequestsAndStopsTheOneInService) {
  Probe probe;
  {
    Pool pool;
    ASSERT_EQ(pool.Start(1, 1), 1);
    // Runs until the pool asks it to stop, as long work should.
    pool.Post(MakeJob(probe, [](const std::atomic<bool>& stop) {
      while (!stop) std::this_thread::sleep_for(1ms);
    }));
    ASSERT_TRUE(WaitFor([&] { return probe.entered == 1; }));
    for (int i = 0; i < 3; ++i) pool.Post(MakeJob(probe));
  }
  EXPECT_EQ(probe.entered, 1);
  EXPECT_EQ(probe.released, 4);
}

TEST(ThreadPoolTest, StopWaitsForTheRequestInServiceAndThePoolCanStartAgain) {
  Probe probe;
  std::atomic<bool> finished{false};
  Pool pool;
  ASSERT_EQ(pool.Start(2, 2), 1);
  pool.Post(MakeJob(probe, [&finished](const std::atomic<bool>&) {
    std::this_thread::sleep_for(150ms);
    finished = true;
  }));
  ASSERT_TRUE(WaitFor([&] { return probe.entered == 1; }));

  // Stop returns only after the 150 ms job has finished, and it leaves no workers behind.
  pool.Stop();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.WorkerCount(), 0);
  EXPECT_EQ(pool.IdleCount(), 0);

  ASSERT_EQ(pool.Start(2, 2), 1);
  pool.Post(MakeJob(probe));
  // ServedCount is not reset by Stop and Start, so the new job makes it 2.
  EXPECT_TRUE(WaitFor([&] { return pool.ServedCount() == 2; }));
}

// The exception from work is caught inside the pool. The job still counts as served and is
// released, and the worker goes on to the next job.
TEST(ThreadPoolTest, ThrowingRequestIsCountedAndTheWorkerGoesOn) {
  Probe probe;
  Pool pool;
  ASSERT_EQ(pool.Start(1, 1), 1);
  pool.Post(MakeJob(probe, [](const std::atomic<bool>&) { throw std::runtime_error("bad message"); }));
  pool.Post(MakeJob(probe));
  ASSERT_TRUE(WaitFor([&] { return pool.ServedCount() == 2; }));
  EXPECT_EQ(probe.released, 2);
  EXPECT_EQ(pool.WorkerCount(), 1);
}

TEST(ThreadPoolTest, CountsPostedAndServedAcrossPosters) {
  Probe probe;
  Pool pool;
  ASSERT_EQ(pool.Start(2, 4), 1);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 250; ++i) pool.Post(MakeJob(probe));
    });
  }
  for (auto& poster : posters) poster.join();
  // 4 posters × 250 jobs. PostedCount is exact as soon as the posters are joined, even before the
  // jobs are served.
  EXPECT_EQ(pool.PostedCount(), 1000);
  ASSERT_TRUE(WaitFor([&] { return pool.ServedCount() == 1000; }));
  EXPECT_EQ(probe.released, 1000);
  EXPECT_LE(pool.WorkerCount(), 4);
}

}  // namespace
}  // namespace fm
