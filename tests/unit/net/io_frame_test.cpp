#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/svr_context.h"
#include "net/connection_monitor.h"
#include "net/io_listener.h"
#include "net/session_factory.h"
#include "platform/process_stats.h"
#include "support/temp_folder.h"
#include "support/echo_session.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// A failed connect returns an empty handle, which the tests check through the handle's boolean
// test.
platform::UniqueFd ConnectTo(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  // The receive timeout keeps a missing reply from hanging a test; recv then fails and ReadSome
  // yields an empty string.
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// A single recv of at most 4096 bytes. An orderly close, an error and a timeout all come back as
// an empty string.
std::string ReadSome(int fd) {
  char buffer[4096];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Polls every 10 ms up to 500 times, about five seconds, and returns the predicate's final value
// so that a late success still counts.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
  return predicate();
}

class IoFrameTest : public testing::Test {
 protected:
  void SetUp() override {
    // Registered in SetUp so that any listener a test starts creates echo sessions for pop3d.
    RegisterSessionFactory("pop3d", [](SessionArgs args) {
      return std::make_shared<test::EchoSession>(std::move(args));
    });
    context.Config().SetString("pop3d/ipaddress", "127.0.0.1", false);
    // Port 0 leaves the choice to the system; StartListener reads the real port back through
    // BoundPorts.
    context.Config().SetInt("pop3d/listenport", 0, false);
    // This monitor uses its default sweep period; SweepClosesAnIdleClient replaces it with one
    // that sweeps every 100 ms.
    context.SetConnectionMonitor(std::make_shared<CConnectionMonitor>(context.Config(), context.EventLog()));
  }

  int StartListener() {
    listener = std::make_unique<CIoListener>(context, "pop3d", false);
    // Start must report exactly one bound listener. Anything else yields port 0, which the tests
    // assert against.
    if (listener->Start() != 1) return 0;
    return listener->BoundPorts().at(0);
  }

  TempFolder home;
  CSvrContext context{home.path()};
  std::unique_ptr<CIoListener> listener;
};

TEST_F(IoFrameTest, GreetsEchoesAndEndsCleanly) {
  const int port = StartListener();
  ASSERT_NE(port, 0);
  auto client = ConnectTo(port);
  ASSERT_TRUE(client);
  EXPECT_EQ(ReadSome(client.get()), "+OK echo ready\r\n");
  ASSERT_EQ(::send(client.get(), "hello\r\n", 7, 0), 7);
  // The echo session sends the line back as received, CR LF included.
  EXPECT_EQ(ReadSome(client.get()), "hello\r\n");
  EXPECT_EQ(context.ConnectionMonitor()->Count("pop3d"), 1);
  ASSERT_EQ(::send(client.get(), "QUIT\r\n", 6, 0), 6);
  // QUIT makes the server close the connection, so the client reads end of stream.
  EXPECT_EQ(ReadSome(client.get()), "");
  EXPECT_TRUE(Eventually([&] { return context.ConnectionMonitor()->Count() == 0; }));
  // The POP3 connection journal got the session.
  EXPECT_NE(context.EventLog().GetJournal(5).find("127.0.0.1\t"), std::string::npos);
}

TEST_F(IoFrameTest, ReceiveLimitSplitsLargeInput) {
  const int port = StartListener();
  auto client = ConnectTo(port);
  ASSERT_EQ(ReadSome(client.get()), "+OK echo ready\r\n");
  const std::string big(100000, 'b');
  // The writer thread sends while the main thread drains the echo. Sending 100000 bytes from one
  // thread could block once both directions' buffers fill with echoed data that nobody reads.
  std::thread writer([&] { ::send(client.get(), big.data(), big.size(), 0); });
  std::string echoed;
  // The echo can come back in many pieces, so reading goes on until every byte has arrived or the
  // connection ends.
  while (echoed.size() < big.size()) {
    std::string part = ReadSome(client.get());
    if (part.empty()) break;
    echoed += part;
  }
  writer.join();
  EXPECT_EQ(echoed, big);
}

TEST_F(IoFrameTest, DenyListRefusesAndLimitsHold) {
  context.Config().SetString("_pop3d_connect_ipaddress", "127.0.0.0/8", false);
  const int port = StartListener();
  auto refused = ConnectTo(port);
  ASSERT_TRUE(refused);
  EXPECT_EQ(ReadSome(refused.get()), "");
  EXPECT_NE(context.EventLog().GetJournal(9).find("IP:127.0.0.1 is refused by connection control"), std::string::npos);

  context.Config().SetString("_pop3d_connect_ipaddress", "", false);
  context.Config().SetInt("pop3d/singleconnections", 2, false);
  auto first = ConnectTo(port);
  auto second = ConnectTo(port);
  EXPECT_EQ(ReadSome(first.get()), "+OK echo ready\r\n");
  EXPECT_EQ(ReadSome(second.get()), "+OK echo ready\r\n");
  auto third = ConnectTo(port);
  EXPECT_EQ(ReadSome(third.get()), "");
  EXPECT_NE(context.EventLog().GetJournal(9).find("IP:127.0.0.1 is refused due to too many connections/filter refused"),
            std::string::npos);
  context.Config().SetString("pop3d/unlimitedipaddress", "127.0.0.*", false);
  auto fourth = ConnectTo(port);
  EXPECT_EQ(ReadSome(fourth.get()), "+OK echo ready\r\n");
}

TEST_F(IoFrameTest, NoticesReachOnlyListeningSessions) {
  // The factory keeps a weak pointer to each session it makes, and the mutex guards captured
  // between the thread that runs the factory and the test thread.
  std::weak_ptr<CIoSession> captured;
  std::mutex mutex;
  RegisterSessionFactory("pop3d", [&](SessionArgs args) {
    auto session = std::make_shared<test::EchoSession>(std::move(args));
    std::lock_guard lock(mutex);
    captured = session;
    return session;
  });
  const int port = StartListener();
  auto client = ConnectTo(port);
  ASSERT_EQ(ReadSome(client.get()), "+OK echo ready\r\n");
  std::weak_ptr<CIoSession> target;
  {
    std::lock_guard lock(mutex);
    target = captured;
  }
  // Posted before NOTIFY, this notice must be dropped: the next thing the client reads is the
  // reply to NOTIFY, not the notice.
  listener->Io().PostNotice(target, "ignored: not listening yet");
  ::send(client.get(), "NOTIFY\r\n", 8, 0);
  EXPECT_EQ(ReadSome(client.get()), "+OK listening\r\n");
  // Once the session is listening, a notice reaches the client prefixed with "* " and ended with
  // CR LF.
  listener->Io().PostNotice(target, "3 EXISTS");
  EXPECT_EQ(ReadSome(client.get()), "* 3 EXISTS\r\n");
}

TEST_F(IoFrameTest, ConnectAndDropChurnLeaksNothing) {
  const int port = StartListener();
  {  // warm up so lazily created buffers are not counted as leaks
    auto client = ConnectTo(port);
    ReadSome(client.get());
  }
  ASSERT_TRUE(Eventually([&] { return context.ConnectionMonitor()->Count() == 0; }));
  // A session leaves the table before its socket is closed (the monitor may shut a socket
  // down by its number while the record exists), so the count reads zero a moment before
  // the descriptor is gone. The session ends within one I/O-thread step, so a task queued
  // now runs after it.
  std::promise<void> settled;
  listener->Io().Post([&settled] { settled.set_value(); });
  ASSERT_EQ(settled.get_future().wait_for(5s), std::future_status::ready);
  // The baseline is taken only after the warm-up connection and its session have fully gone.
  const int64_t descriptors = platform::OpenDescriptorCount();
  for (int i = 0; i < 2000; ++i) {
    auto client = ConnectTo(port);
    ASSERT_TRUE(client);
    // Half the clients read the greeting before closing and half drop without reading, which
    // covers both ways a session can end.
    if (i % 2 == 0) ReadSome(client.get());
  }
  // The last connections may still wait in the accept queue when the table first reads
  // empty, so the descriptor count is what is waited for.
  EXPECT_TRUE(Eventually([&] { return platform::OpenDescriptorCount() == descriptors; }))
      << platform::OpenDescriptorCount() << " descriptors, " << descriptors << " before";
  EXPECT_EQ(context.ConnectionMonitor()->Count(), 0);
  EXPECT_EQ(listener->Io().SessionCount(), 0u);
}

TEST_F(IoFrameTest, SweepClosesAnIdleClient) {
  // With a sweep every 100 ms and a pop3d timeout of 1, the idle client should be closed well
  // inside the 4 s bound checked below.
  context.SetConnectionMonitor(
      std::make_shared<CConnectionMonitor>(context.Config(), context.EventLog(), std::chrono::milliseconds(100)));
  context.Config().SetInt("pop3d/timeout", 1, false);
  const int port = StartListener();
  auto client = ConnectTo(port);
  ASSERT_EQ(ReadSome(client.get()), "+OK echo ready\r\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadSome(client.get()), "");  // closed by the sweep
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(Eventually([&] { return context.ConnectionMonitor()->Count() == 0; }));
}

}  // namespace
}  // namespace fm
