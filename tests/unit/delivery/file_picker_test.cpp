#include "delivery/file_picker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "delivery/outbound_limits.h"
#include "delivery/queue_folders.h"
#include "mime/header_fields.h"
#include "unit/delivery/picker_fixture.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the workers were handed, kept until a test looks.
struct Handed {
  std::string name;  // file name of the claimed file
  std::string bind_ip;
  int kind = 0;
  std::string recipients;
  Clock::time_point at;
};

class Recorder {
 public:
  PickProcess Process() {
    return [this](PickRequest& request) {
      Handed handed;
      handed.name = std::filesystem::path(request.path).filename().string();
      handed.bind_ip = request.bind_ip;
      handed.kind = request.priority;
      std::ifstream in(request.path, std::ios::binary);
      const std::string message{std::istreambuf_iterator<char>(in), {}};
      GetHeader(message, "X-Rcpt-To", handed.recipients);
      handed.at = Clock::now();
      std::remove(request.path.c_str());
      std::lock_guard lock(lock_);
      handed_.push_back(handed);
      changed_.notify_all();
    };
  }
  // Waits until `count` files were handed over, at most `limit`.
  std::vector<Handed> WaitFor(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, limit, [&] { return handed_.size() >= count; });
    return handed_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Handed> handed_;
};

// Lets every delivery through except those to one domain.
class BusyDomain : public IOutboundLimits {
 public:
  explicit BusyDomain(std::string domain) : domain_(std::move(domain)) {}
  bool Acquire(std::string_view, std::string_view recipient) override {
    std::lock_guard lock(lock_);
    if (recipient.ends_with("@" + domain_)) return false;
    ++held_;
    return true;
  }
  void Release(std::string_view, std::string_view) override {
    std::lock_guard lock(lock_);
    --held_;
  }
  int Held() {
    std::lock_guard lock(lock_);
    return held_;
  }

 private:
  std::mutex lock_;
  std::string domain_;
  int held_ = 0;
};

class FilePickerTest : public ::testing::Test, public test::PickerFixture {
 protected:
  IOutboundLimits open_limits_;
  Recorder recorder_;
};

TEST_F(FilePickerTest, ClaimsQueuedFilesByKindAndLeavesNothingQueued) {
  AddDomain("local.test");
  Queue("queuel", "02026010100000000001", "<a@local.test>");
  Queue("q3", "02026010100000000002", "<b@remote.example>");
  Queue("pickup", "dropped-by-an-app", "<c@local.test>,<d@remote.example>");
  CFilePicker picker(context(), recorder_.Process(), open_limits_);
  ASSERT_TRUE(picker.Start());
  std::vector<Handed> handed = recorder_.WaitFor(3);
  ASSERT_EQ(handed.size(), 3u);
  std::sort(handed.begin(), handed.end(), [](const Handed& a, const Handed& b) { return a.name < b.name; });
  EXPECT_EQ(handed[0].name, "02026010100000000001.out");
  EXPECT_EQ(handed[0].kind, kLocalMessageKind);
  EXPECT_EQ(handed[1].kind, kOtherMessageKind);
  EXPECT_EQ(handed[2].recipients, "<c@local.test>,<d@remote.example>");
  EXPECT_TRUE(IsQueueFileStem(handed[2].name.substr(0, 20))) << handed[2].name;  // renamed on arrival
  for (const Handed& h : handed) EXPECT_EQ(h.bind_ip, "0.0.0.0");
  picker.Stop();
  EXPECT_TRUE(picker.Idle());
}

TEST_F(FilePickerTest, NewFileInIdleQueueIsPickedWithoutWaitingOutTheSleep) {
  CFilePicker picker(context(), recorder_.Process(), open_limits_);
  ASSERT_TRUE(picker.Start());
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);  // the scanner is asleep on its empty folder
    const Clock::time_point queued = Clock::now();
    // Committed files appear by a link or a rename, never half written.
    const std::string draft = home() / "temp/draft";
    home().Write("temp/draft", "X-Sender: <a@b.c>\r\nX-Rcpt-To: <x@y.z>\r\n\r\nbody\r\n");
    std::rename(draft.c_str(), (home() / ("queuel/020260101000000000" + std::to_string(10 + i) + ".eml")).c_str());
    std::vector<Handed> handed = recorder_.WaitFor(static_cast<std::size_t>(i) + 1);
    ASSERT_EQ(handed.size(), static_cast<std::size_t>(i) + 1);
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(handed.back().at - queued));
  }
  std::sort(delays.begin(), delays.end());
  // A scanner that slept out its 300 ms would average 150 ms.
  EXPECT_LT(delays[2], 100ms);
}

TEST_F(FilePickerTest, FilesArrivingWhileTheScannerIsBusyAreEachPickedOnce) {
  CFilePicker picker(context(), recorder_.Process(), open_limits_);
  ASSERT_TRUE(picker.Start());
  // A stream of arrivals, so the scanner takes names from its watch between passes
  // rather than listing the folder each time; every one must still be seen, and once.
  constexpr int kFiles = 400;
  const std::string draft = home() / "temp/draft";
  for (int i = 0; i < kFiles; ++i) {
    home().Write("temp/draft", "X-Sender: <a@b.c>\r\nX-Rcpt-To: <x@y.z>\r\n\r\nbody\r\n");
    std::rename(draft.c_str(), (home() / ("queuel/0202601010000000" + std::to_string(1000 + i) + ".eml")).c_str());
    if (i % 50 == 0) std::this_thread::sleep_for(2ms);
  }
  std::vector<Handed> handed = recorder_.WaitFor(kFiles);
  std::this_thread::sleep_for(400ms);  // a listing after the watch would find any left
  handed = recorder_.WaitFor(kFiles + 1, 0ms);
  std::set<std::string> names;
  for (const Handed& h : handed) names.insert(h.name);
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
  picker.Stop();
}

TEST_F(FilePickerTest, DelayedFileIsDueOnlyAfterTheRetryInterval) {
  context().Config().SetInt("smtpsend/delivery/retryinterval", 600, false);
  Queue("delay", "02026010100000000001", "<a@remote.example>", 595s);
  Queue("delay", "02026010100000000002", "<b@remote.example>", 601s);
  CFilePicker picker(context(), recorder_.Process(), open_limits_);
  ASSERT_TRUE(picker.Start());
  ASSERT_EQ(recorder_.WaitFor(1).size(), 1u);
  std::this_thread::sleep_for(300ms);
  const std::vector<Handed> handed = recorder_.WaitFor(2, 0ms);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].name, "02026010100000000002.out");
  EXPECT_TRUE(home().Exists("delay/02026010100000000001.eml"));
}

TEST_F(FilePickerTest, StopSwitchHoldsMailUntilItIsCleared) {
  context().Config().SetInt("smtpsend/delivery/stop", 1, false);
  Queue("queuel", "02026010100000000001", "<a@local.test>");
  Queue("queue", "02026010100000000002", "<b@remote.example>");
  CFilePicker picker(context(), recorder_.Process(), open_limits_);
  ASSERT_TRUE(picker.Start());
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(recorder_.WaitFor(1, 0ms).empty());
  EXPECT_TRUE(home().Exists("queuel/02026010100000000001.eml"));
  context().Config().SetInt("smtpsend/delivery/stop", 0, false);
  EXPECT_EQ(recorder_.WaitFor(2).size(), 2u);
}

TEST_F(FilePickerTest, BusyDestinationStaysQueuedInAFileOfItsOwn) {
  AddDomain("local.test");
  BusyDomain limits("busy.example");
  Queue("queue", "02026010100000000001", "<a@local.test>, <b@busy.example>,\r\n\t<c@free.example>");
  // The slot of c@free.example is held while its delivery runs and handed back after.
  std::atomic<int> held_while_delivering{-1};
  PickProcess record = recorder_.Process();
  CFilePicker picker(
      context(),
      [&](PickRequest& request) {
        held_while_delivering = limits.Held();
        record(request);
      },
      limits);
  ASSERT_TRUE(picker.Start());
  const std::vector<Handed> handed = recorder_.WaitFor(1);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].name, "02026010100000000001.out");
  EXPECT_EQ(handed[0].recipients, "a@local.test,\r\n\tc@free.example");
  EXPECT_EQ(held_while_delivering, 1);

  // The busy recipient's file is written after the others were handed on; a loaded
  // machine may take a while to get there.
  std::vector<std::string> queued;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    queued.clear();
    for (const auto& entry : std::filesystem::directory_iterator(home() / "queue"))
      queued.push_back(entry.path().filename().string());
    if (queued.size() == 1) break;
  }
  picker.Stop();
  EXPECT_EQ(limits.Held(), 0);
  ASSERT_EQ(queued.size(), 1u);
  const std::string rest = home().Read("queue/" + queued[0]);
  std::string recipients;
  GetHeader(rest, "X-Rcpt-To", recipients);
  EXPECT_EQ(recipients, "b@busy.example");
  EXPECT_NE(rest.find("\r\n\r\nbody line\r\n"), std::string::npos);
}

TEST_F(FilePickerTest, MessageWithEveryRecipientPostponedIsLeftAlone) {
  BusyDomain limits("busy.example");
  Queue("q1", "02026010100000000001", "<a@busy.example>, <b@busy.example>");
  const std::string before = home().Read("q1/02026010100000000001.eml");
  CFilePicker picker(context(), recorder_.Process(), limits);
  ASSERT_TRUE(picker.Start());
  std::this_thread::sleep_for(300ms);
  picker.Stop();
  EXPECT_TRUE(recorder_.WaitFor(1, 0ms).empty());
  EXPECT_EQ(home().Read("q1/02026010100000000001.eml"), before);
  EXPECT_EQ(limits.Held(), 0);
}

TEST_F(FilePickerTest, ForwardedCopyLeavesFromTheForwardersAddress) {
  context().Config().SetString("_smtpsend_delivery_ipaddress",
                               "*@shop.example: 192.0.2.7/mx.shop.example\r\n*: 192.0.2.1/\r\n", false);
  Queue("queue", "02026010100000000001", "<x@remote.example>", 0s, "X-FMS-Forward: <boss@shop.example>\r\n");
  Queue("queue1", "02026010100000000002", "<x@remote.example>", 0s, "X-FMS-BINDIP: 198.51.100.3/out.test\r\n");
  Queue("queue2", "02026010100000000003", "<x@remote.example>", 0s, "X-FMS-BINDIP: /\r\n");
  CFilePicker picker(context(), recorder_.Process(), open_limits_);
  ASSERT_TRUE(picker.Start());
  std::vector<Handed> handed = recorder_.WaitFor(3);
  ASSERT_EQ(handed.size(), 3u);
  std::sort(handed.begin(), handed.end(), [](const Handed& a, const Handed& b) { return a.name < b.name; });
  EXPECT_EQ(handed[0].bind_ip, "192.0.2.7");
  EXPECT_EQ(handed[1].bind_ip, "198.51.100.3");
  EXPECT_EQ(handed[2].bind_ip, "0.0.0.0");
}

TEST_F(FilePickerTest, AClaimNeverReplacesAFileStillBeingProcessed) {
  home().Write("queuel/02026010100000000001.out", "being delivered");
  Queue("queuel", "02026010100000000001", "<a@local.test>");
  CFilePicker picker(context(), recorder_.Process(), open_limits_);
  ASSERT_TRUE(picker.Start());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(home().Read("queuel/02026010100000000001.out"), "being delivered");
  EXPECT_TRUE(recorder_.WaitFor(1, 0ms).empty());
  std::filesystem::remove(home() / "queuel/02026010100000000001.out");
  EXPECT_EQ(recorder_.WaitFor(1).size(), 1u);
}

TEST(FilePickerDeathTest, SaturatedPoolEndsTheProcessWhenNothingMovesForTooLong) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::PickerFixture fixture;
        IOutboundLimits limits;
        // Every worker blocks, so claimed files pile up in the pool.
        std::mutex never;
        never.lock();
        for (int i = 0; i < 270; ++i)
          fixture.Queue("queuel", "020260101000000" + std::to_string(10000 + i), "<a@b.c>");
        PickerLimits pressure;
        pressure.max_waiting_local = 4;
        pressure.max_stall = 1s;
        CFilePicker picker(fixture.context(), [&never](PickRequest&) { std::lock_guard wait(never); }, limits,
                           pressure);
        picker.Start();
        std::this_thread::sleep_for(30s);
      },
      ::testing::ExitedWithCode(44), "");
}

}  // namespace
}  // namespace fm
