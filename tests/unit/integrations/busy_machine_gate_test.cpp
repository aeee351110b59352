#include "integrations/busy_machine_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace fm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A machine whose processors are idle `idle_percent` of every tick that passes between
// two readings, 100 ticks per reading.
class FakeMachine {
 public:
  std::atomic<int> idle_percent{100};
  std::atomic<bool> readable{true};
  std::atomic<int> readings{0};

  CBusyMachineGate::Sampler Sampler() {
    return [this]() -> std::optional<platform::CpuTimes> {
      ++readings;
      if (!readable) return std::nullopt;
      times_.total += 100;
      times_.idle += static_cast<uint64_t>(idle_percent.load());
      return times_;
    };
  }

 private:
  platform::CpuTimes times_;
};

class BusyMachineGateTest : public testing::Test {
 protected:
  // Waits are judged against the longest wait (1 s), with room for a loaded test machine.
  CBusyMachineGate Gate() { return CBusyMachineGate({0.2, 20ms, 1s}, machine.Sampler()); }

  // How long one Wait took.
  Clock::duration TimeWait(CBusyMachineGate& gate) {
    std::unique_lock lock(mutex);
    const auto started = Clock::now();
    gate.Wait(lock, changed, [this] { return go_now; });
    EXPECT_TRUE(lock.owns_lock());
    return Clock::now() - started;
  }
  // The same, while `change` happens `after` into the wait.
  Clock::duration TimeWait(CBusyMachineGate& gate, std::chrono::milliseconds after,
                           const std::function<void()>& change) {
    std::thread changer([&] {
      std::this_thread::sleep_for(after);
      change();
    });
    const auto waited = TimeWait(gate);
    changer.join();
    return waited;
  }

  FakeMachine machine;
  std::mutex mutex;
  std::condition_variable changed;
  bool go_now = false;
};

TEST_F(BusyMachineGateTest, IdleMachineIsJudgedOnceThenPassesAtOnce) {
  CBusyMachineGate gate = Gate();
  // The first reading has nothing to compare with: one recheck, not the whole wait.
  EXPECT_LT(TimeWait(gate), 500ms);
  EXPECT_EQ(machine.readings, 2);
  EXPECT_LT(TimeWait(gate), 500ms);
}

TEST_F(BusyMachineGateTest, SaturatedMachineHoldsUntilTheLongestWait) {
  machine.idle_percent = 5;
  CBusyMachineGate gate = Gate();
  const auto waited = TimeWait(gate);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 3s);
}

TEST_F(BusyMachineGateTest, LetGoWhenTheMachineFreesUp) {
  machine.idle_percent = 0;
  CBusyMachineGate gate = Gate();
  const auto waited = TimeWait(gate, 100ms, [this] { machine.idle_percent = 60; });
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 900ms);
}

TEST_F(BusyMachineGateTest, GoNowEndsTheWaitEvenOnASaturatedMachine) {
  machine.idle_percent = 0;
  CBusyMachineGate gate = Gate();
  const auto waited = TimeWait(gate, 50ms, [this] {
    {
      std::lock_guard lock(mutex);
      go_now = true;
    }
    changed.notify_all();
  });
  EXPECT_LT(waited, 900ms);
  const int readings = machine.readings;
  EXPECT_LT(TimeWait(gate), 500ms);
  EXPECT_EQ(machine.readings, readings);  // already true: the machine is not even read
}

TEST_F(BusyMachineGateTest, UnreadableTimesNeverHoldBack) {
  machine.readable = false;
  machine.idle_percent = 0;
  CBusyMachineGate gate = Gate();
  EXPECT_LT(TimeWait(gate), 500ms);
}

}  // namespace
}  // namespace fm
