/*
 * Checks CSafeCSLocker on CCriticalSection in four situations: the same thread entering again,
 * waiting for another thread's release, the one-time delay-lock event, and ending the process with
 * a dead-lock event when the wait lasts too long. Each test shortens the waits through
 * SetLockTimingsForTests and reads the event log file that the fixture sets up. Holder keeps a
 * section entered on its own thread until released. WaitForeverHeldSection never releases, so the
 * dead-lock tests run it inside EXPECT_EXIT and then check the exit code and the log the child
 * process wrote.
 */
#include "core/safe_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/event_log.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Overlapping matches count too, since each search restarts one byte after the previous hit.
int CountOccurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Points the event log at a fresh file for one test and restores the defaults after.
class SafeLockTest : public testing::Test {
 protected:
  // The folder name carries the process id and the test name, so concurrent runs and separate
  // tests never share a log. The folder is wiped first so leftovers from an earlier run can't show
  // up as events.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("ferrymail-safelock-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    log_path_ = (folder_ / "events.log").string();
    platform::OpenEventLog("ferrymail-test", log_path_);
  }
  // The log is pointed away before its folder is deleted, and LockTimings{} undoes whatever the
  // test set, so a shortened step or limit can't reach the next test.
  void TearDown() override {
    platform::OpenEventLog("ferrymail-test", "");
    SetLockTimingsForTests(LockTimings{});
    std::filesystem::remove_all(folder_);
  }

  // Reads the whole log. A missing file gives an empty string, which the tests read as nothing
  // reported.
  std::string EventLogText() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
  std::string log_path_;
};

// Holds a section on its own thread until told to let go.
class Holder {
 public:
  // All members exist before this body starts the thread, so release_ is ready when the thread
  // waits on it. The constructor returns only after the thread has entered, so the section is
  // already held when a test goes on.
  explicit Holder(CCriticalSection& section) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::thread([this, &section, holding = std::move(holding)]() mutable {
      section.Enter();
      holding.set_value();
      release_.get_future().wait();
      section.Leave();
    });
    held.wait();
  }
  // Releasing first lets the thread leave the section; without it, join would wait forever.
  ~Holder() {
    Release();
    thread_.join();
  }
  // The exchange lets both a test and the destructor call Release while set_value runs only once,
  // because a second set_value on a promise throws.
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST_F(SafeLockTest, SameThreadEntersAgainAtOnce) {
  CCriticalSection section;
  const auto start = Clock::now();
  {
    CSafeCSLocker outer(section, true, "outer");
    CSafeCSLocker inner(section, true, "inner");
    CSafeCSLocker innermost(section, true, "innermost");
  }
  // Entering again must not wait at all, so three nested lockers finish well within 100 ms.
  EXPECT_LT(Clock::now() - start, 100ms);
  // Every level was left: another thread gets the section at once.
  std::thread other([&] { EXPECT_TRUE(section.TryEnter()); section.Leave(); });
  other.join();
  EXPECT_EQ(EventLogText(), "");
}

TEST_F(SafeLockTest, SecondThreadWaitsAndIsWokenWhenReleased) {
  // A step far longer than the test: the waiter must be woken by the release itself,
  // not by the end of a timed wait.
  LockTimings timings;
  timings.spin_attempts = 2;
  timings.step = 5s;
  SetLockTimingsForTests(timings);

  CCriticalSection section;
  Holder holder(section);
  std::atomic<bool> entered{false};
  Clock::time_point entered_at;
  std::thread waiter([&] {
    CSafeCSLocker locker(section, true, "waiter");
    entered_at = Clock::now();
    entered = true;
  });
  // After 50 ms with the holder still inside, the waiter must not have entered.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  const auto released_at = Clock::now();
  holder.Release();
  waiter.join();
  ASSERT_TRUE(entered);
  // entered_at is read only after join, which orders it after the waiter's write. The 500 ms
  // margin is far below the 5 s step.
  EXPECT_LT(entered_at - released_at, 500ms);
  EXPECT_EQ(EventLogText(), "");
}

TEST_F(SafeLockTest, DelayIsReportedExactlyOnce) {
  LockTimings timings;
  timings.spin_attempts = 2;
  timings.step = 1ms;
  timings.delay_report_attempt = 5;
  SetLockTimingsForTests(timings);

  CCriticalSection section;
  Holder holder(section);
  std::thread waiter([&] { CSafeCSLocker locker(section, true, "InsertDeleted"); });
  // Keep holding well past the report so that later attempts had their chance to
  // write it again.
  const auto deadline = Clock::now() + 2s;
  // Polls for up to 2 s until the event appears, rather than guessing a fixed sleep.
  while (EventLogText().find("delay-lock") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(40ms);
  holder.Release();
  waiter.join();
  const std::string log = EventLogText();
  EXPECT_EQ(CountOccurrences(log, "delay-lock InsertDeleted"), 1) << log;
  // The exact form is an [error] line ending in a newline.
  EXPECT_EQ(CountOccurrences(log, "[error] delay-lock InsertDeleted\n"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "dead-lock InsertDeleted"), 0) << log;
}

TEST_F(SafeLockTest, NoDelayReportWithoutServerContext) {
  LockTimings timings;
  timings.spin_attempts = 2;
  timings.step = 1ms;
  timings.delay_report_attempt = 5;
  SetLockTimingsForTests(timings);

  CCriticalSection section;
  Holder holder(section);
  // false as the second argument is the case with no server context. Nothing may be logged, even
  // though the waiter keeps failing for about 50 ms with 1 ms steps.
  std::thread waiter([&] { CSafeCSLocker locker(section, false, "InsertDeleted"); });
  std::this_thread::sleep_for(50ms);
  holder.Release();
  waiter.join();
  EXPECT_EQ(EventLogText(), "");
}

// The holder never lets go: the waiter gives up after the (shortened) time limit and
// ends the process with the dead-lock status.
void WaitForeverHeldSection(bool report, const char* name) {
  // static so it outlives the detached holder thread, which keeps it entered for as long as the
  // process lives.
  static CCriticalSection section;
  std::promise<void> holding;
  // holding is captured by reference, and the function waits on its future before going on, so the
  // promise is still alive when the thread sets it.
  std::thread([&holding] {
    section.Enter();
    holding.set_value();
    for (;;) std::this_thread::sleep_for(1h);
  }).detach();
  holding.get_future().wait();
  CSafeCSLocker locker(section, report, name);
}

TEST_F(SafeLockTest, DeadLockEndsTheProcessAfterTheTimeLimit) {
  LockTimings timings;
  timings.spin_attempts = 2;
  timings.step = 2ms;
  // Only the time limit can end the wait here, since max_attempts keeps its default.
  timings.dead_lock_after = 60ms;
  SetLockTimingsForTests(timings);
  // The locker runs in a death-test child process, so the endless hold and the exit never touch
  // this process. The checks below read what the child wrote to the shared log file.
  EXPECT_EXIT(WaitForeverHeldSection(true, "SafeList Load"), testing::ExitedWithCode(55), "");
  const std::string log = EventLogText();
  EXPECT_EQ(CountOccurrences(log, "[error] dead-lock SafeList Load, clear now\n"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "code 5555 (exit status 55)"), 1) << log;
}

TEST_F(SafeLockTest, DeadLockEndsTheProcessAfterTooManyAttempts) {
  LockTimings timings;
  timings.spin_attempts = 2;
  timings.step = 1ms;
  timings.delay_report_attempt = 10;
  // With 1 ms steps, the attempt count ends the wait, after the delay event at attempt 10.
  timings.max_attempts = 20;
  SetLockTimingsForTests(timings);
  EXPECT_EXIT(WaitForeverHeldSection(true, "InsertDeleted"), testing::ExitedWithCode(55), "");
  const std::string log = EventLogText();
  EXPECT_EQ(CountOccurrences(log, "[error] delay-lock InsertDeleted\n"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "[error] dead-lock InsertDeleted, clear now\n"), 1) << log;
}

TEST_F(SafeLockTest, DeadLockWithoutServerContextWritesNoLockEvents) {
  LockTimings timings;
  timings.spin_attempts = 2;
  timings.step = 1ms;
  timings.delay_report_attempt = 5;
  timings.max_attempts = 20;
  SetLockTimingsForTests(timings);
  // Without server context, no lock events reach the log, yet the process still ends with status
  // 55.
  EXPECT_EXIT(WaitForeverHeldSection(false, "InsertDeleted"), testing::ExitedWithCode(55), "");
  const std::string log = EventLogText();
  EXPECT_EQ(CountOccurrences(log, "delay-lock"), 0) << log;
  EXPECT_EQ(CountOccurrences(log, "dead-lock InsertDeleted"), 0) << log;
  // EndProcess still records why the process ended.
  EXPECT_EQ(CountOccurrences(log, "code 5555 (exit status 55)"), 1) << log;
}

}  // namespace
}  // namespace fm
