/*
 * Tests CPipeListener, the root object whose context, config and control pipe are reached through
 * its accessors. The first test shows that construction only prepares the lock folder, that queue
 * repair waits for Start, that Start does its work on the first call only, and that a listener
 * with no clients reads as idle. The second connects two clients to the Unix control socket and
 * follows the client count up and back down. Services are switched off through config changes kept
 * in memory only, so no other listener is opened.
 */
#include "app/pipe_listener.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/control_pipe.h"

#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

TEST(PipeListenerTest, StartsOnceAndIsIdleWithoutClients) {
  TempFolder home;
  home.Write("queue/a.out", "held");
  // Construction alone creates home/lock and leaves the queue file as it is.
  CPipeListener root(home.path());
  EXPECT_EQ(root.Context().Root(), &root);
  EXPECT_TRUE(std::filesystem::is_directory(home / "lock"));
  EXPECT_TRUE(home.Exists("queue/a.out"));  // repaired by Start, not by construction
  root.Context().Config().SetInt("smtpsend/delivery/stop", 1, false);  // keep it where the repair put it
  root.Context().Config().SetInt("rocd/enabled", 0, false);  // no listener on the machine's addresses
  // The first Start returns 1 and a repeat returns 0, so the startup work runs once.
  EXPECT_EQ(root.Start(), 1);
  EXPECT_EQ(root.Start(), 0);
  // After Start the held message is found under the .eml name.
  EXPECT_TRUE(home.Exists("queue/a.eml"));
  EXPECT_TRUE(root.IsIdle());
  EXPECT_FALSE(root.HasControlClients());
}

// Polls the condition up to 500 times with 10 ms sleeps, about five seconds in all, for state that
// another thread updates.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A client of the control socket; -1 when it cannot connect.
int ConnectControl(const std::string& home) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = home + "/lock/" + kControlPipeGuid + ".sock";
  // The path must leave one byte of sun_path for the terminating NUL copied below.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PipeListenerTest, ControlClientsAreServedAndCountedUntilTheyLeave) {
  TempFolder home;
  CPipeListener root(home.path());
  root.Context().Config().SetInt("smtpsend/delivery/stop", 1, false);
  for (const char* service : {"smtpd/enabled", "pop3d/enabled", "imap4d/enabled", "rocd/enabled"})
    root.Context().Config().SetInt(service, 0, false);
  ASSERT_EQ(root.Start(), 1);
  // The socket file may appear only after Start returns, so the test waits for it before
  // connecting.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(home / (std::string("lock/") + kControlPipeGuid + ".sock")); }));
  const int first = ConnectControl(home.path());
  const int second = ConnectControl(home.path());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  char greeting[8];
  // MSG_WAITALL blocks until all eight greeting bytes arrive, so a greeting split across packets
  // still passes.
  ASSERT_EQ(::recv(first, greeting, sizeof greeting, MSG_WAITALL), 8);
  EXPECT_EQ(std::string(greeting, 8), std::string("\0\0\0\x02\0\0\0\x24", 8));
  // The count is polled because the clients are registered apart from the connecting thread.
  EXPECT_TRUE(Eventually([&] { return root.ControlPipe().ClientCount() == 2; }));
  EXPECT_TRUE(root.HasControlClients());
  EXPECT_FALSE(root.IsIdle());
  ::close(first);
  ::close(second);
  // Closing both descriptors must bring the count back to zero and the listener back to idle.
  EXPECT_TRUE(Eventually([&] { return root.ControlPipe().ClientCount() == 0; }));
  EXPECT_TRUE(root.IsIdle());
}

}  // namespace
}  // namespace fm
