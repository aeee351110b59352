/*
 * Tests the cache of idle outbound SMTP connections, which is keyed by domain and host. Each
 * parked connection is one end of a Unix socket pair, and the test keeps the other end. Anything
 * the cache writes, such as QUIT, can be read back there, and a connection that is handed out or
 * kept idle must hear nothing.
 */
#include "delivery/outbound_connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// A parked connection whose far end the test holds, to see what the cache says to it.
struct Pair {
  platform::UniqueFd far;
  CachedConnection near;
};

// The near end goes to the cache with a message count of 3, which later tests overwrite to tell
// connections apart.
Pair MakeConnection(const std::string& domain, const std::string& host) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Pair pair;
  pair.far.reset(fds[1]);
  pair.near.socket.reset(fds[0]);
  pair.near.domain = domain;
  pair.near.host = host;
  pair.near.messages = 3;
  return pair;
}

// MSG_DONTWAIT returns only bytes already sent, so the read never blocks and an empty string means
// the cache wrote nothing.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t count;
  while ((count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) text.append(buffer, count);
  return text;
}

TEST(OutboundConnections, TakeMatchesDomainAndHostWithoutRegardToCase) {
  COutboundConnections cache;
  Pair pair = MakeConnection("Remote.Test", "mx1.remote.test");
  cache.Put(std::move(pair.near));
  EXPECT_EQ(cache.IdleCount("remote.test", "MX1.remote.test"), 1);
  EXPECT_FALSE(cache.Take("remote.test", "mx2.remote.test"));
  EXPECT_FALSE(cache.Take("other.test", "mx1.remote.test"));
  auto taken = cache.Take("remote.TEST", "mx1.REMOTE.test");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->messages, 3);
  EXPECT_TRUE(taken->socket);
  EXPECT_EQ(cache.IdleCount("remote.test", "mx1.remote.test"), 0);
  EXPECT_FALSE(cache.Take("remote.test", "mx1.remote.test"));
  EXPECT_EQ(ReadAll(pair.far.get()), "");  // nothing said to a connection handed out
}

// Connections go in with counts 0, 1, 2 and come back 2, 1, 0, so the last one parked is handed
// out first.
TEST(OutboundConnections, KeepsSeveralPerDestinationAndHandsOutTheNewestFirst) {
  COutboundConnections cache;
  std::vector<Pair> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(MakeConnection("a.test", "mx.a.test"));
    a.back().near.messages = i;
    cache.Put(std::move(a.back().near));
  }
  Pair b = MakeConnection("b.test", "mx.b.test");
  cache.Put(std::move(b.near));
  EXPECT_EQ(cache.IdleCount("a.test", "mx.a.test"), 3);
  EXPECT_EQ(cache.IdleCount("b.test", "mx.b.test"), 1);
  for (int expected : {2, 1, 0}) {
    auto taken = cache.Take("a.test", "mx.a.test");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->messages, expected);
  }
  EXPECT_FALSE(cache.Take("a.test", "mx.a.test"));
  EXPECT_TRUE(cache.Take("b.test", "mx.b.test"));
  for (const Pair& pair : a) EXPECT_EQ(ReadAll(pair.far.get()), "");
}

// Parking one more than kMaxIdlePerDestination for a.test sends QUIT only on its first, oldest
// connection and leaves the limit idle. b.test is untouched. Each far end already holds '221 bye'
// before Put, so a QUIT finds its reply waiting.
TEST(OutboundConnections, SaysQuitToTheOldestOfADestinationPastItsLimit) {
  COutboundConnections cache;
  Pair other = MakeConnection("b.test", "mx.b.test");
  cache.Put(std::move(other.near));
  std::vector<Pair> a;
  for (int i = 0; i <= COutboundConnections::kMaxIdlePerDestination; ++i) {
    a.push_back(MakeConnection("a.test", "mx.a.test"));
    ASSERT_EQ(::write(a.back().far.get(), "221 bye\r\n", 9), 9);
    cache.Put(std::move(a.back().near));
  }
  EXPECT_EQ(ReadAll(a.front().far.get()), "QUIT\r\n");
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_EQ(ReadAll(a[i].far.get()), "");
  EXPECT_EQ(ReadAll(other.far.get()), "");
  EXPECT_EQ(cache.IdleCount("a.test", "mx.a.test"), COutboundConnections::kMaxIdlePerDestination);
  EXPECT_EQ(cache.IdleCount("b.test", "mx.b.test"), 1);
}

// Leaving the scope destroys the cache, which says QUIT on the connection still parked.
TEST(OutboundConnections, ClosesWhatIsLeftWhenDestroyed) {
  Pair pair = MakeConnection("a.test", "mx.a.test");
  ASSERT_EQ(::write(pair.far.get(), "221 bye\r\n", 9), 9);
  {
    COutboundConnections cache;
    cache.Put(std::move(pair.near));
  }
  EXPECT_EQ(ReadAll(pair.far.get()), "QUIT\r\n");
}

}  // namespace
}  // namespace fm
