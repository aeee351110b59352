/*
 * Tests CSimpleSocket, a blocking client socket with a time limit, over loopback against
 * TestServer, a one-connection server that accepts on its own thread and hands the socket to a
 * handler. Connect tests cover address families, resolver order, the IPv6 switch, local binding
 * and how bind failures are reported. Send tests cover piece sizes, file sending, bare-LF
 * conversion and the time limit against a peer that stops reading. Receive tests cover exact
 * reads, terminator reads that keep leftovers for the next call, and stop flags. Calls return 1 on
 * success and 0 on failure, with an errno value in LastError.
 */
#include "net/simple_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so changes to the wall clock cannot skew the timing checks.
long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A one-connection loopback server: listens on a numeric address, accepts on its own
// thread and hands the connection to a handler.
class TestServer {
 public:
  // Setting stopping_ first lets a serve loop that is still polling for a client leave within one
  // 20 ms poll. A handler that is already running must return by itself before Join ends.
  ~TestServer() {
    stopping_ = true;
    Join();
  }

  // False when the address cannot be listened on (no IPv6 on this host, say).
  bool Listen(const std::string& address, int port = 0, int receive_buffer = 0) {
    // AI_NUMERICHOST rules out name lookup and AI_PASSIVE asks for an address fit for listening. A
    // port of 0 lets the kernel pick one, which is read back below with getsockname.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* list = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    const int family = list->ai_family;
    listener_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool ok = listener_.valid();
    const int one = 1;
    if (ok) ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPV6_V6ONLY restricts an IPv6 listener to IPv6 peers.
    if (ok && family == AF_INET6) ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Set before listen so accepted sockets inherit it and advertise a small window.
    if (ok && receive_buffer > 0)
      ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // A backlog of 4 is plenty, since only one client is ever accepted.
    ok = ok && ::bind(listener_.get(), list->ai_addr, list->ai_addrlen) == 0 && ::listen(listener_.get(), 4) == 0;
    ::freeaddrinfo(list);
    if (!ok) return false;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    // The port is read from the struct that matches the family resolved above.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return true;
  }

  int Port() const { return port_; }

  // The thread polls every 20 ms so that it can notice stopping_. It accepts one connection,
  // records the peer's numeric address and runs the handler, then returns; it also returns when
  // accept fails. The UniqueFd closes the connection once the handler is done.
  void Serve(std::function<void(int fd)> handler) {
    thread_ = std::thread([this, handler = std::move(handler)] {
      pollfd entry{listener_.get(), POLLIN, 0};
      while (!stopping_) {
        if (::poll(&entry, 1, 20) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        platform::UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!fd) return;
        char host[NI_MAXHOST] = "";
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        // This is written on the server thread, so Peer must only be read after Join, which orders
        // this write before the read.
        peer_ = host;
        handler(fd.get());
        return;
      }
    });
  }

  // Waits for the handler to finish.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The connected client's address; read after Join.
  const std::string& Peer() const { return peer_; }

 private:
  platform::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::string peer_;
};

// Handler that reads everything until the client closes.
std::function<void(int)> DrainInto(std::string& received) {
  // received is held by reference, so the caller's string must outlive the server thread.
  return [&received](int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      // A count of zero is the client's close; an error or a receive timeout gives a negative
      // count and also ends the handler.
      if (count <= 0) return;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  };
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. Partial
// sends loop until everything has gone or a send fails.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Handler that sends its pieces with a pause before each but the first, then waits
// for the client to close.
std::function<void(int)> SendPieces(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  // After its last piece the handler reads until the client closes, so the connection stays open
  // while the client is still receiving.
  return [pieces = std::move(pieces), pause](int fd) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      SendAll(fd, pieces[i]);
    }
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  };
}

// Test names for the tables: each case carries its own.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Whether ::1 can be listened on is the test. The probe server is destroyed on return, which frees
// its port.
bool Ipv6Available() {
  TestServer probe;
  return probe.Listen("::1");
}

// Keeps account of what went over the wire, as a transcript-keeping client would.
class CountingSocket : public CSimpleSocket {
 public:
  // CSimpleSocket calls these for each write and each read. sent_pieces records every write's
  // length, which lets a test check the piece-size limit.
  void OnSent(const char*, std::size_t length) override { sent_pieces.push_back(length); }
  void OnReceived(const char*, std::size_t length) override { received_bytes += length; }

  std::vector<std::size_t> sent_pieces;
  std::size_t received_bytes = 0;
};

// Resolves every name to a fixed list, standing in for a resolver that answers with
// both address families.
class FixedResolverSocket : public CSimpleSocket {
 public:
  explicit FixedResolverSocket(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}

 protected:
  // An entry "unix" yields an AF_UNIX endpoint with only its family set, which Connect has to pass
  // over. Every other entry is resolved by the base class and appended in list order.
  std::vector<SocketEndpoint> Resolve(const std::string&, int port) override {
    std::vector<SocketEndpoint> endpoints;
    for (const std::string& address : addresses_) {
      if (address == "unix") {
        SocketEndpoint& endpoint = endpoints.emplace_back();
        endpoint.family = AF_UNIX;
        endpoint.length = sizeof(sa_family_t);
        continue;
      }
      for (const SocketEndpoint& endpoint : CSimpleSocket::Resolve(address, port)) endpoints.push_back(endpoint);
    }
    return endpoints;
  }

 private:
  std::vector<std::string> addresses_;
};

// Connects a fresh client to a draining server on 127.0.0.1, lets `send` use it, closes
// and returns what the server received.
std::string Transfer(const std::function<void(CSimpleSocket&)>& send) {
  // EXPECT rather than ASSERT is used here, because gtest's ASSERT macros only work in functions
  // returning void. received is returned after Join, so it holds everything that arrived.
  TestServer server;
  EXPECT_TRUE(server.Listen("127.0.0.1"));
  std::string received;
  server.Serve(DrainInto(received));
  CSimpleSocket client;
  client.SetTimeout(2);
  EXPECT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  send(client);
  client.Close();
  server.Join();
  return received;
}

// The handle closes on return, which frees the port; with nothing listening on it, a connect is
// still refused.
int ClosedPort() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);  // bound but never listening: connects are refused
}

// --- Connecting ---------------------------------------------------------------------

class SimpleSocketConnect : public ::testing::TestWithParam<const char*> {};

TEST_P(SimpleSocketConnect, ReachesAnOpenPortAndRecordsBothAddresses) {
  const std::string address = GetParam();
  TestServer server;
  if (!server.Listen(address)) GTEST_SKIP() << address << " is not available here";
  std::string received;
  server.Serve(DrainInto(received));

  CSimpleSocket client;
  client.SetTimeout(2);
  // The errno value in the message explains a failed connect.
  ASSERT_EQ(client.Connect(address, server.Port()), 1) << "errno " << client.LastError();
  EXPECT_TRUE(client.IsOpen());
  // Both ends report the numeric address in the same text form it was given in, for ::1 as well as
  // 127.0.0.1.
  EXPECT_EQ(client.PeerAddress(), address);
  EXPECT_EQ(client.LocalAddress(), address);
  EXPECT_FALSE(client.BindFailed());
  client.Close();
  EXPECT_FALSE(client.IsOpen());
  server.Join();
  EXPECT_EQ(server.Peer(), address);
}

INSTANTIATE_TEST_SUITE_P(Families, SimpleSocketConnect, ::testing::Values("127.0.0.1", "::1"));

TEST(SimpleSocketTest, ClosedPortFailsAndKeepsTheError) {
  CSimpleSocket client;
  client.SetTimeout(2);
  // A refusal returns 0, keeps ECONNREFUSED in LastError and records no peer.
  EXPECT_EQ(client.Connect("127.0.0.1", ClosedPort()), 0);
  EXPECT_EQ(client.LastError(), ECONNREFUSED);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_TRUE(client.PeerAddress().empty());
}

TEST(SimpleSocketTest, LocalhostWithIpv6OffConnectsOverIpv4) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  std::string received;
  server.Serve(DrainInto(received));
  CSimpleSocket client;
  client.SetTimeout(2);
  client.SetIpv6Enabled(false);
  ASSERT_EQ(client.Connect("localhost", server.Port()), 1) << "errno " << client.LastError();
  EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
}

// expected_error is only checked when expected_result is 0.
struct FamilyCase {
  const char* name;
  std::vector<std::string> resolved;
  bool ipv6_enabled;
  int expected_result;
  const char* expected_peer;
  int expected_error;
};

class SimpleSocketFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(SimpleSocketFamily, FollowsResolverOrderAndTheIpv6Switch) {
  const FamilyCase& c = GetParam();
  if (!Ipv6Available()) GTEST_SKIP() << "no IPv6 loopback";
  // Servers on both loopbacks with the same port, so the peer tells which was chosen.
  TestServer v4;
  TestServer v6;
  ASSERT_TRUE(v4.Listen("127.0.0.1"));
  // Both servers use the same port, so the peer address alone tells which one the client reached.
  if (!v6.Listen("::1", v4.Port())) GTEST_SKIP() << "port " << v4.Port() << " taken on ::1";
  std::string received4, received6;
  v4.Serve(DrainInto(received4));
  v6.Serve(DrainInto(received6));

  FixedResolverSocket client(c.resolved);
  client.SetTimeout(2);
  client.SetIpv6Enabled(c.ipv6_enabled);
  EXPECT_EQ(client.Connect("mail.example", v4.Port()), c.expected_result);
  EXPECT_EQ(client.PeerAddress(), c.expected_peer);
  if (c.expected_result == 0) {
    EXPECT_EQ(client.LastError(), c.expected_error);
  }
}

// OnlyIpv6Off and UnixLast show that when every endpoint is passed over, Connect fails with
// EAFNOSUPPORT and no peer. BothIpv6First shows that the resolver's order is kept while IPv6 is
// on.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleSocketFamily,
    ::testing::Values(FamilyCase{"BothIpv6First", {"::1", "127.0.0.1"}, true, 1, "::1", 0},
                      FamilyCase{"BothIpv6Off", {"::1", "127.0.0.1"}, false, 1, "127.0.0.1", 0},
                      FamilyCase{"OnlyIpv6Off", {"::1"}, false, 0, "", EAFNOSUPPORT},
                      FamilyCase{"UnixSkipped", {"unix", "127.0.0.1"}, true, 1, "127.0.0.1", 0},
                      FamilyCase{"UnixLast", {"unix"}, true, 0, "", EAFNOSUPPORT}),
    CaseName<FamilyCase>);

TEST(SimpleSocketTest, BindsTheConfiguredLocalAddress) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  std::string received;
  server.Serve(DrainInto(received));
  CSimpleSocket client;
  client.SetTimeout(2);
  client.SetLocalAddress("127.0.0.2");
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1) << "errno " << client.LastError();
  EXPECT_FALSE(client.BindFailed());
  EXPECT_EQ(client.LocalAddress(), "127.0.0.2");
  client.Close();
  server.Join();
  EXPECT_EQ(server.Peer(), "127.0.0.2");
}

// expected_bind_error is always compared with BindError, and also with LastError when the connect
// is expected to fail.
struct BadBindCase {
  const char* name;
  const char* local_address;
  bool close_on_failure;
  int expected_result;
  int expected_bind_error;
};

class SimpleSocketBadBind : public ::testing::TestWithParam<BadBindCase> {};

TEST_P(SimpleSocketBadBind, RecordsTheFailureAndClosesOnlyWhenAsked) {
  const BadBindCase& c = GetParam();
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  std::string received;
  server.Serve(DrainInto(received));
  CSimpleSocket client;
  client.SetTimeout(2);
  client.SetLocalAddress(c.local_address);
  // The bind failure is reported in every case. With close-on-failure off, Connect goes on without
  // the local address and succeeds. With it on, Connect fails and LastError repeats the bind
  // error.
  client.SetCloseOnBindFailure(c.close_on_failure);
  EXPECT_EQ(client.Connect("127.0.0.1", server.Port()), c.expected_result);
  EXPECT_TRUE(client.BindFailed());
  EXPECT_EQ(client.BindError(), c.expected_bind_error);
  EXPECT_EQ(client.IsOpen(), c.expected_result == 1);
  if (c.expected_result == 0) {
    EXPECT_EQ(client.LastError(), c.expected_bind_error);
  }
}

// The cases use an address this host does not have, a host name instead of a numeric address, and
// ::1, which is the wrong family for an IPv4 connection. Each one gives EADDRNOTAVAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleSocketBadBind,
    ::testing::Values(BadBindCase{"ForeignKeepsGoing", "192.0.2.1", false, 1, EADDRNOTAVAIL},
                      BadBindCase{"ForeignCloses", "192.0.2.1", true, 0, EADDRNOTAVAIL},
                      BadBindCase{"NotNumericKeepsGoing", "mail.example", false, 1, EADDRNOTAVAIL},
                      BadBindCase{"WrongFamilyCloses", "::1", true, 0, EADDRNOTAVAIL}),
    CaseName<BadBindCase>);

TEST(SimpleSocketTest, AttachTakesOverAConnectedSocket) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  std::string received;
  server.Serve(DrainInto(received));
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  CSimpleSocket client;
  // Attach takes ownership of the connected descriptor, hence the move, and reads both addresses
  // from it.
  client.Attach(std::move(fd));
  EXPECT_EQ(client.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(client.LocalAddress(), "127.0.0.1");
  EXPECT_EQ(client.Send("hello"), 1);
  client.Close();
  server.Join();
  EXPECT_EQ(received, "hello");
}

// --- Sending ------------------------------------------------------------------------

TEST(SimpleSocketTest, SendGoesOutInBoundedPieces) {
  // A repeating alphabet makes any reordering or loss of bytes show up in the comparison.
  std::string data(100 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);

  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  std::string got;
  server.Serve(DrainInto(got));
  CountingSocket client;
  client.SetTimeout(2);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  EXPECT_EQ(client.Send(data), 1);
  client.Close();
  server.Join();

  EXPECT_EQ(got, data);
  // Every piece but the last must be exactly kSocketPiece bytes, so the number of pieces is the
  // size divided by kSocketPiece, rounded up.
  ASSERT_EQ(client.sent_pieces.size(), (data.size() + kSocketPiece - 1) / kSocketPiece);
  std::size_t total = 0;
  for (std::size_t i = 0; i < client.sent_pieces.size(); ++i) {
    if (i + 1 < client.sent_pieces.size()) {
      EXPECT_EQ(client.sent_pieces[i], kSocketPiece);
    }
    total += client.sent_pieces[i];
  }
  EXPECT_EQ(total, data.size());
}

TEST(SimpleSocketTest, SendFileSendsTheBytesAsTheyAre) {
  test::TempFolder folder;
  // The content mixes a bare LF and a CR LF to show that SendFile converts nothing. A missing file
  // fails with ENOENT.
  const std::string content = std::string(20000, 'm') + "a\nb\r\n";
  folder.Write("message", content);
  EXPECT_EQ(Transfer([&](CSimpleSocket& client) { EXPECT_EQ(client.SendFile(folder / "message"), 1); }),
            content);
  Transfer([&](CSimpleSocket& client) {
    EXPECT_EQ(client.SendFile(folder / "missing"), 0);
    EXPECT_EQ(client.LastError(), ENOENT);
  });
}

struct ConvertCase {
  const char* name;
  std::string input;
  std::string expected;
};

class SimpleSocketConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(SimpleSocketConvert, BareLineFeedsBecomeCrLf) {
  const ConvertCase& c = GetParam();
  EXPECT_EQ(Transfer([&](CSimpleSocket& client) {
              EXPECT_EQ(client.SendConverted(c.input.data(), c.input.size()), 1);
            }),
            c.expected);
}

// An LF becomes CR LF only when some byte comes before it and that byte is not a CR. A leading LF
// is kept, "\n\n" keeps its first LF and converts the second, and "\r\r\n" is left alone.
// AcrossPieces puts the CR at the end of one piece and its LF at the start of the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleSocketConvert,
    ::testing::Values(ConvertCase{"BareLf", "a\n", "a\r\n"}, ConvertCase{"CrLfKept", "a\r\n", "a\r\n"},
                      ConvertCase{"LeadingLfKept", "\n", "\n"}, ConvertCase{"TwoLf", "\n\n", "\n\r\n"},
                      ConvertCase{"Mixed", "a\nb\r\nc\r\r\nd\n\ne", "a\r\nb\r\nc\r\r\nd\r\n\r\ne"},
                      ConvertCase{"LoneCrKept", "a\rb", "a\rb"}, ConvertCase{"Empty", "", ""},
                      ConvertCase{"AcrossPieces", std::string(kSocketPiece - 1, 'x') + "\r\n\n",
                                  std::string(kSocketPiece - 1, 'x') + "\r\n\r\n"}),
    CaseName<ConvertCase>);

class SimpleSocketConvertFile : public ::testing::TestWithParam<ConvertCase> {};

// The inputs are sized around kSocketPiece, so that a CR or an LF falls on a block boundary when
// the file is sent.
TEST_P(SimpleSocketConvertFile, CarriesTheCrStateAcrossBlocks) {
  const ConvertCase& c = GetParam();
  test::TempFolder folder;
  folder.Write("message", c.input);
  EXPECT_EQ(Transfer([&](CSimpleSocket& client) {
              EXPECT_EQ(client.SendFileConverted(folder / "message"), 1);
            }),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleSocketConvertFile,
    ::testing::Values(
        // CR ends the first block, its LF starts the second: still one CR LF.
        ConvertCase{"CrLfSplit", std::string(kSocketPiece - 1, 'x') + "\r\ny\n",
                    std::string(kSocketPiece - 1, 'x') + "\r\ny\r\n"},
        // A bare LF opening the second block is not the start of the file.
        ConvertCase{"LfOpensSecondBlock", std::string(kSocketPiece, 'x') + "\n",
                    std::string(kSocketPiece, 'x') + "\r\n"},
        ConvertCase{"LeadingLfKept", "\nz\n", "\nz\r\n"}),
    CaseName<ConvertCase>);

TEST(SimpleSocketTest, SendToAPeerThatNeverReadsEndsWithinTheLimit) {
  TestServer server;
  // The server gets a 4096-byte receive buffer and a handler that never reads, so the client's
  // sends stall once both buffers are full.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0, 4096));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.Serve([released](int) { released.wait(); });

  CSimpleSocket client;
  client.SetTimeout(1);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  // A small send buffer on the client as well means 16 MiB cannot be absorbed, so Send has to give
  // up with ETIMEDOUT at the one-second limit. The 900 to 4000 ms bounds allow for scheduling
  // slack.
  const int small = 4096;
  ::setsockopt(client.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string data(16 * 1024 * 1024, 'z');
  const auto start = Clock::now();
  EXPECT_EQ(client.Send(data), 0);
  const long long elapsed = MillisecondsSince(start);
  EXPECT_EQ(client.LastError(), ETIMEDOUT);
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 4000);
  // Releasing the handler lets the server thread finish, so the server's destructor can join it.
  release.set_value();
}

// --- Receiving ----------------------------------------------------------------------

TEST(SimpleSocketTest, RecvExactKeepsGoingWhileBytesTrickleIn) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  // Five bytes 300 ms apart: 1.2 s overall, more than the limit, but never a silent second.
  server.Serve(SendPieces({"a", "b", "c", "d", "e"}, 300ms));
  CountingSocket client;
  client.SetTimeout(1);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  char buffer[5] = {};
  const auto start = Clock::now();
  EXPECT_EQ(client.RecvExact(buffer, sizeof buffer), 1) << "errno " << client.LastError();
  // At least 1100 ms shows that the call really spanned the gaps between pieces and did not return
  // early, so the limit applies to each silent wait, not to the read as a whole.
  EXPECT_GE(MillisecondsSince(start), 1100);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcde");
  // Each byte is reported to OnReceived once.
  EXPECT_EQ(client.received_bytes, 5u);
}

TEST(SimpleSocketTest, RecvExactGivesUpAfterASilentTimeLimit) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  // Two bytes arrive at once and then nothing more while the handler waits for the close. The
  // third byte never comes, so RecvExact times out after one silent second, and the upper bound
  // shows it waits no longer.
  server.Serve(SendPieces({"ab"}, 0ms));
  CSimpleSocket client;
  client.SetTimeout(1);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  char buffer[3];
  const auto start = Clock::now();
  EXPECT_EQ(client.RecvExact(buffer, sizeof buffer), 0);
  const long long elapsed = MillisecondsSince(start);
  EXPECT_EQ(client.LastError(), ETIMEDOUT);
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 1800);
}

TEST(SimpleSocketTest, RecvExactEndsWhenThePeerCloses) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  // The handler returns after sending, which closes the connection. RecvExact sees the end of
  // stream one byte short and fails well before its 5 s limit.
  server.Serve([](int fd) { SendAll(fd, "ab"); });
  CSimpleSocket client;
  client.SetTimeout(5);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  char buffer[3];
  const auto start = Clock::now();
  EXPECT_EQ(client.RecvExact(buffer, sizeof buffer), 0);
  EXPECT_LT(MillisecondsSince(start), 1000);
}

TEST(SimpleSocketTest, RecvUntilTakesLinesSentTogetherOneAtATime) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  const std::string segment = "250-a\r\n250-b\r\n250 c\r\nDATA";
  server.Serve(SendPieces({segment}, 0ms));
  CountingSocket client;
  client.SetTimeout(2);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  std::string line;
  for (const char* expected : {"250-a\r\n", "250-b\r\n", "250 c\r\n"}) {
    // All three lines came in one segment, yet each call returns exactly one line, terminator
    // included, and keeps the rest buffered.
    ASSERT_EQ(client.RecvUntil(line, "\r\n", 512), 1);
    EXPECT_EQ(line, expected);
  }
  // What followed the last line is still there for a plain receive.
  char rest[4];
  ASSERT_EQ(client.RecvExact(rest, sizeof rest), 1);
  EXPECT_EQ(std::string(rest, sizeof rest), "DATA");
  // Every byte was reported once, when it came off the wire.
  EXPECT_EQ(client.received_bytes, segment.size());
}

TEST(SimpleSocketTest, RecvUntilFindsATerminatorSplitAcrossSegments) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  server.Serve(SendPieces({"abc\r\n.\r", "\nnext\r\n"}, 100ms));
  CSimpleSocket client;
  client.SetTimeout(2);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  std::string text;
  // The final LF of the terminator arrives 100 ms later in a second segment; the match is still
  // found across the join, and the "next" line that came with it is kept for the following call.
  ASSERT_EQ(client.RecvUntil(text, "\r\n.\r\n", 512), 1);
  EXPECT_EQ(text, "abc\r\n.\r\n");
  ASSERT_EQ(client.RecvUntil(text, "\r\n", 512), 1);
  EXPECT_EQ(text, "next\r\n");
}

TEST(SimpleSocketTest, RecvUntilStopsAtMaxSizeAndLeavesTheRest) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  const std::string long_line = std::string(100, 'x') + "\r\n";
  server.Serve(SendPieces({long_line + long_line}, 0ms));
  CSimpleSocket client;
  client.SetTimeout(2);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);
  std::string text;
  // A line exactly as long as the limit fits.
  ASSERT_EQ(client.RecvUntil(text, "\r\n", long_line.size()), 1);
  EXPECT_EQ(text, long_line);

  // With a 50-byte cap and no terminator within reach, the call fails with EMSGSIZE but hands back
  // the 50 bytes it took. The remaining 50 x's and the CR LF stay for the next call.
  EXPECT_EQ(client.RecvUntil(text, "\r\n", 50), 0);
  EXPECT_EQ(client.LastError(), EMSGSIZE);
  EXPECT_EQ(text, std::string(50, 'x'));
  ASSERT_EQ(client.RecvUntil(text, "\r\n", 512), 1);
  EXPECT_EQ(text, std::string(50, 'x') + "\r\n");
}

class SimpleSocketStop : public ::testing::TestWithParam<int> {};

TEST_P(SimpleSocketStop, AStopFlagEndsAWaitingReceivePromptly) {
  TestServer server;
  ASSERT_TRUE(server.Listen("127.0.0.1"));
  // With no pieces, the server sends nothing and waits for the close, so the receive below can
  // only end through the stop flag or the 5 s timeout.
  server.Serve(SendPieces({}, 0ms));
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  // With parameter 0 the only flag given is raised; with 1 the second of two flags is raised,
  // which shows that either flag is watched.
  std::atomic<int>& raised = GetParam() == 0 ? first : second;
  CSimpleSocket client;
  client.SetTimeout(5);
  client.SetStopFlags(&first, GetParam() == 0 ? nullptr : &second);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 1);

  std::thread stopper([&raised] {
    std::this_thread::sleep_for(100ms);
    raised = 1;
  });
  char buffer[1];
  const auto start = Clock::now();
  EXPECT_EQ(client.RecvExact(buffer, sizeof buffer), 0);
  const long long elapsed = MillisecondsSince(start);
  stopper.join();
  EXPECT_EQ(client.LastError(), ECANCELED);
  // The flag is raised 100 ms in and must be noticed within the following 300 ms, far sooner than
  // the 5 s limit.
  EXPECT_LT(elapsed, 100 + 300);
  // Sending is refused too while the flag stands.
  EXPECT_EQ(client.Send("x"), 0);
  EXPECT_FALSE(client.CanSend());
}

INSTANTIATE_TEST_SUITE_P(Flags, SimpleSocketStop, ::testing::Values(0, 1));

}  // namespace
}  // namespace fm
