/*
 * Tests CControlPipe, which listens on a Unix-domain stream socket at a given path and passes each
 * accepted connection, with a release callback, to the starter set by SetClientStarter.
 * ClientCount counts clients whose release has not yet run, and a starter returning false makes
 * the pipe close that client itself. Each test sets the starter and calls Start. It waits for the
 * socket file to appear, connects with raw sockets and ends with Stop, which removes the file.
 */
#include "core/control_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// Copies at most sizeof sun_path - 1 bytes into the zeroed address, so the path stays
// NUL-terminated but a longer path is cut. Any failure yields an empty UniqueFd, which the tests
// read as false.
platform::UniqueFd Connect(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Polls every 10 ms for up to 500 tries, about five seconds, then checks once more, so a condition
// that turns true right at the end still passes.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

TEST(ControlPipeTest, EachClientGetsItsOwnProcessorAndReleasesTheCount) {
  TempFolder home;
  CControlPipe pipe(home / "c.sock");
  std::mutex mutex;
  std::vector<std::pair<platform::UniqueFd, std::function<void()>>> served;
  // The starter keeps each client and its release without calling it, so both connections stay
  // counted until the loop below runs the releases.
  pipe.SetClientStarter([&](platform::UniqueFd client, std::function<void()> release) {
    std::lock_guard lock(mutex);
    served.emplace_back(std::move(client), std::move(release));
    return true;
  });
  ASSERT_TRUE(pipe.Start());
  // A second Start on a pipe that is already running fails.
  EXPECT_FALSE(pipe.Start());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(home / "c.sock"); }));
  auto first = Connect(home / "c.sock");
  auto second = Connect(home / "c.sock");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(Eventually([&] { return pipe.ClientCount() == 2; }));
  {
    std::lock_guard lock(mutex);
    for (auto& [fd, release] : served) release();
  }
  // Checked without Eventually: running release lowers the count at once.
  EXPECT_EQ(pipe.ClientCount(), 0);
  pipe.Stop();
  EXPECT_TRUE(pipe.IsStopped());
  EXPECT_FALSE(std::filesystem::exists(home / "c.sock"));
}

TEST(ControlPipeTest, ClientWithoutProcessorIsDropped) {
  TempFolder home;
  CControlPipe pipe(home / "c.sock");
  // Returning false means no processor took the client.
  pipe.SetClientStarter([](platform::UniqueFd, std::function<void()>) { return false; });
  ASSERT_TRUE(pipe.Start());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(home / "c.sock"); }));
  auto client = Connect(home / "c.sock");
  ASSERT_TRUE(client);
  char byte;
  // A recv result of 0 is end of stream: the server closed its side instead of leaving the client
  // waiting.
  EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // closed by the server
  EXPECT_TRUE(Eventually([&] { return pipe.ClientCount() == 0; }));
}

// Local tools start the server and connect as soon as the socket file shows: the file must
// not appear before the socket listens, nor before other users may use it.
TEST(ControlPipeTest, AClientThatFindsTheFileIsServedAtOnce) {
  TempFolder home;
  const std::string path = home / "c.sock";
  // Repeats start and connect 500 times so that a window is likely to be hit in which the file
  // exists while the socket does not yet listen, or still has narrower permissions.
  for (int start = 0; start < 500; ++start) {
    CControlPipe pipe(path);
    pipe.SetClientStarter([](platform::UniqueFd, std::function<void()>) { return false; });
    ASSERT_TRUE(pipe.Start());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(Connect(path)) << "start " << start << ": " << std::strerror(errno);
    // perms::all without the three exec bits is 0666: read and write for owner, group and others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms::all &
              ~(std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec));
    pipe.Stop();
  }
}

TEST(ControlPipeTest, DeepFolderStillGetsASocketAndStopIsPrompt) {
  TempFolder home;
  // The socket path is the temp folder plus 129 bytes (1 + 60 + 1 + 60 + 7), longer than the
  // 108-byte sun_path on Linux, so the pipe must still bind it. Connect would cut such a path, so
  // only the file's existence is checked.
  const std::string deep = home / std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(deep);
  CControlPipe pipe(deep + "/c.sock");
  ASSERT_TRUE(pipe.Start());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(deep + "/c.sock"); }));
  auto started = std::chrono::steady_clock::now();
  pipe.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ControlPipeTest, MissingFolderIsRetriedUntilItExists) {
  TempFolder home;
  CControlPipe pipe(home / "later/c.sock");
  ASSERT_TRUE(pipe.Start());
  // Start succeeds although the folder is missing; the wait lets the pipe run for a while without
  // it before the folder is created.
  std::this_thread::sleep_for(150ms);
  std::filesystem::create_directories(home / "later");
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(home / "later/c.sock"); }));
}

}  // namespace
}  // namespace fm
