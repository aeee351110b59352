/*
 * Runs DnsQuery against three kinds of server: a real unbound process started once for the suite
 * on loopback and answering only from ZoneData, a FakeServer thread that sends set bad replies,
 * and sockets that never reply or are closed. Suite setup finds a port free for UDP and TCP,
 * writes the config, forks and execs unbound, then polls until it answers; each test skips when
 * the binary is missing and fails with the log when unbound never answered. Parameterised tables
 * cover missing records, names refused before any query, malformed server settings and bad reply
 * codes, each case named through PrintTo and a name generator. Steady-clock timings check that
 * refused input returns quickly and that a timeout keeps to the caller's limit.
 */
#include "platform/dns_query.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/temp_folder.h"

namespace fm::platform {
namespace {

using namespace std::literals;
using Clock = std::chrono::steady_clock;
using test::TempFolder;

// Setup checks this path first; without it every fixture test is skipped.
constexpr const char* kUnbound = "/usr/sbin/unbound";

// A loopback socket of `type` bound to `port` (0: any free one).
UniqueFd BoundSocket(int type, uint16_t port) {
  // Port 0 lets the kernel choose a free port.
  UniqueFd fd(::socket(AF_INET, type, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // An empty UniqueFd means the socket or the bind failed, which callers test through its bool
  // value.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

uint16_t PortOf(const UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  // getsockname fills in the port the kernel chose, in network order.
  return ntohs(address.sin_port);
}

// A port free for both UDP and TCP, since the server answers on both.
uint16_t FreePort() {
  // Takes a UDP port and tries the same number for TCP, up to 20 times; 0 means every try failed,
  // which setup asserts against.
  for (int attempt = 0; attempt < 20; ++attempt) {
    UniqueFd udp = BoundSocket(SOCK_DGRAM, 0);
    if (!udp) continue;
    if (BoundSocket(SOCK_STREAM, PortOf(udp))) return PortOf(udp);
  }
  return 0;
}

std::string Milliseconds(Clock::duration span) {
  // Truncated to whole milliseconds, for failure messages.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
}

std::vector<std::string> Texts(const DnsAnswer& answer) {
  std::vector<std::string> texts;
  for (const auto& record : answer.records) texts.push_back(record.text);
  return texts;
}

// A name of `length` characters: labels of 63, the last one shorter.
std::string LongName(size_t length) {
  // Dots count toward the length: LongName(253) gives labels of 63, 63, 63 and 61, with 3 dots,
  // 253 characters in all.
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name += '.';
    name.append(std::min<size_t>(63, length - name.size()), 'x');
  }
  return name;
}

// Record i of the big answer points here, and the test checks each index.
std::string BigMxName(int i) { return "mx" + std::to_string(i) + ".big.example.test"; }

std::string ZoneData() {
  // Addresses and MX records are listed out of sorted order so the tests can see the server's
  // order kept; "test." static makes any other name under it NXDOMAIN.
  std::string data = R"(
  local-zone: "test." static
  local-zone: "2.0.192.in-addr.arpa." nodefault
  local-data: "a.example.test. IN A 192.0.2.1"
  local-data: "a.example.test. IN A 192.0.2.3"
  local-data: "a.example.test. IN A 192.0.2.2"
  local-data: "a.example.test. IN AAAA 2001:db8::1"
  local-data: "a.example.test. IN AAAA 2001:db8::2"
  local-data: "example.test. IN MX 20 backup.example.test."
  local-data: "example.test. IN MX 10 mx2.example.test."
  local-data: "example.test. IN MX 10 mx1.example.test."
  local-data: "nullmx.example.test. IN MX 0 ."
  local-data: 'txt.example.test. IN TXT "v=spf1 " "ip4:192.0.2.0/24 " "-all"'
  local-data: 'txt.example.test. IN TXT "second record"'
  local-data: 'one.example.test. IN TXT "just one"'
  local-data-ptr: "192.0.2.1 mail.example.test"
  local-data: "2.2.0.192.in-addr.arpa. IN PTR first.example.test."
  local-data: "2.2.0.192.in-addr.arpa. IN PTR second.example.test."
)";
  // 300 MX records, preference i for host i, large enough to overflow a UDP reply.
  for (int i = 0; i < 300; ++i)
    data += "  local-data: \"big.example.test. IN MX " + std::to_string(i) + " " + BigMxName(i) + ".\"\n";
  return data;
}

// A real DNS server on loopback for the whole suite: unbound answering only from the
// records above (NXDOMAIN for everything else under "test."), never recursing.
class DnsQueryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning with folder_ still null is what makes SetUp skip every test.
    if (::access(kUnbound, X_OK) != 0) return;
    folder_ = std::make_unique<TempFolder>();
    uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    // username "" keeps unbound from switching users, so it runs the same as root or not.
    // unbound rotates the records of an answer by default; without that the answers keep
    // the order below, which lets the tests see that the order reaches the caller intact.
    folder_->Write("unbound.conf", "server:\n"
                                   "  interface: 127.0.0.1\n"
                                   "  port: " + std::to_string(port) + "\n"
                                   "  do-ip6: no\n"
                                   "  do-daemonize: no\n"
                                   "  username: \"\"\n"
                                   "  chroot: \"\"\n"
                                   "  pidfile: \"\"\n"
                                   "  directory: \"" + folder_->path() + "\"\n"
                                   "  use-syslog: no\n"
                                   "  logfile: \"\"\n"
                                   "  num-threads: 1\n"
                                   "  module-config: \"iterator\"\n"
                                   "  access-control: 127.0.0.0/8 allow\n"
                                   "  rrset-roundrobin: no\n"
                                   "  local-zone: \".\" static\n" + ZoneData());
    std::string config = *folder_ / "unbound.conf";
    std::string log = *folder_ / "unbound.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test run
      // The child sends its stdout and stderr to unbound.log, which SetUp prints when the server
      // never answered.
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execl(kUnbound, kUnbound, "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    std::string server = "127.0.0.1:" + std::to_string(port);
    // Up to 3 s of tries, each with a 100 ms query limit and a 10 ms pause; server_ is set only on
    // the first good answer and otherwise stays empty for SetUp to report.
    for (auto give_up = Clock::now() + 3s; Clock::now() < give_up;) {
      if (DnsQuery("a.example.test", DnsType::A, server, 100).status == kDnsOk) {
        server_ = server;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  static void TearDownTestSuite() {
    // Kills and reaps the child, then resets the statics so a repeated run starts clean.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    server_.clear();
    folder_.reset();
  }

  void SetUp() override {
    if (!folder_) GTEST_SKIP() << kUnbound << " is not installed";
    ASSERT_FALSE(server_.empty()) << "unbound did not answer:\n" << folder_->Read("unbound.log");
  }

  // Each query gets a 2000 ms limit.
  static DnsAnswer Ask(std::string_view name, DnsType type) { return DnsQuery(name, type, server_, 2000); }

  // Statics, so one server is shared by all tests of this fixture and by DnsQueryMissingTest,
  // which derives from it.
  static inline pid_t pid_ = -1;
  static inline std::string server_;
  static inline std::unique_ptr<TempFolder> folder_;
};

TEST_F(DnsQueryTest, AddressesInAnswerOrder) {
  DnsAnswer v4 = Ask("a.example.test", DnsType::A);
  EXPECT_EQ(v4.status, kDnsOk);
  // 1, 3, 2 is the config order, not a sorted one.
  EXPECT_EQ(Texts(v4), (std::vector<std::string>{"192.0.2.1", "192.0.2.3", "192.0.2.2"}));
  DnsAnswer v6 = Ask("a.example.test", DnsType::Aaaa);
  EXPECT_EQ(v6.status, kDnsOk);
  EXPECT_EQ(Texts(v6), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
}

TEST_F(DnsQueryTest, TrailingDotAndCaseDoNotMatter) {
  EXPECT_EQ(Texts(Ask("A.Example.TEST.", DnsType::A)), Texts(Ask("a.example.test", DnsType::A)));
}

// Delivery sorts MX records stably by preference, so equal preferences must keep the
// server's order.
TEST_F(DnsQueryTest, MxKeepsTheServersOrder) {
  DnsAnswer answer = Ask("example.test", DnsType::Mx);
  ASSERT_EQ(answer.status, kDnsOk);
  ASSERT_EQ(answer.records.size(), 3u);
  EXPECT_EQ(answer.records[0].text, "backup.example.test");
  EXPECT_EQ(answer.records[0].preference, 20);
  EXPECT_EQ(answer.records[1].text, "mx2.example.test");
  EXPECT_EQ(answer.records[1].preference, 10);
  EXPECT_EQ(answer.records[2].text, "mx1.example.test");
  EXPECT_EQ(answer.records[2].preference, 10);
}

TEST_F(DnsQueryTest, NullMxIsARecordWithEmptyText) {
  DnsAnswer answer = Ask("nullmx.example.test", DnsType::Mx);
  ASSERT_EQ(answer.status, kDnsOk);
  ASSERT_EQ(answer.records.size(), 1u);
  // The MX target "." comes back as empty text with preference 0.
  EXPECT_EQ(answer.records[0].text, "");
  EXPECT_EQ(answer.records[0].preference, 0);
}

// Far beyond 512 bytes: the UDP reply comes back truncated and only the retry over TCP
// carries all of it.
TEST_F(DnsQueryTest, HugeMxAnswerArrivesWhole) {
  DnsAnswer answer = Ask("big.example.test", DnsType::Mx);
  ASSERT_EQ(answer.status, kDnsOk);
  ASSERT_EQ(answer.records.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(answer.records[i].text, BigMxName(i));
    EXPECT_EQ(answer.records[i].preference, i);
  }
}

TEST_F(DnsQueryTest, TxtJoinsTheStringsOfEachRecord) {
  DnsAnswer answer = Ask("txt.example.test", DnsType::Txt);
  EXPECT_EQ(answer.status, kDnsOk);
  // The strings of one record are joined with nothing between them, so the spaces must be inside
  // the strings themselves.
  EXPECT_EQ(Texts(answer), (std::vector<std::string>{"v=spf1 ip4:192.0.2.0/24 -all", "second record"}));
  EXPECT_EQ(Texts(Ask("one.example.test", DnsType::Txt)), std::vector<std::string>{"just one"});
}

TEST_F(DnsQueryTest, PtrGivesEveryName) {
  // This name comes from the local-data-ptr line for 192.0.2.1.
  DnsAnswer one = Ask("1.2.0.192.in-addr.arpa", DnsType::Ptr);
  EXPECT_EQ(one.status, kDnsOk);
  EXPECT_EQ(Texts(one), std::vector<std::string>{"mail.example.test"});
  DnsAnswer two = Ask("2.2.0.192.in-addr.arpa", DnsType::Ptr);
  EXPECT_EQ(two.status, kDnsOk);
  EXPECT_EQ(Texts(two), (std::vector<std::string>{"first.example.test", "second.example.test"}));
}

struct MissingCase {
  const char* name;
  std::string query;
  DnsType type;
  int status;
};

// gtest would otherwise dump the raw bytes of the struct, string buffers and all.
void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

// Deriving from DnsQueryTest gives these cases the same unbound server and the same skip.
class DnsQueryMissingTest : public DnsQueryTest, public testing::WithParamInterface<MissingCase> {};

TEST_P(DnsQueryMissingTest, GivesItsStatusAndNoRecords) {
  DnsAnswer answer = Ask(GetParam().query, GetParam().type);
  EXPECT_EQ(answer.status, GetParam().status);
  EXPECT_TRUE(answer.records.empty());
}

// The name generator uses each case's name field, so a case reports as UnknownName and so on
// rather than as an index.
INSTANTIATE_TEST_SUITE_P(
    DnsTable, DnsQueryMissingTest,
    testing::Values(MissingCase{"UnknownName", "nothing.example.test", DnsType::A, kDnsNameError},
                    MissingCase{"UnknownNameMx", "nothing.example.test", DnsType::Mx, kDnsNameError},
                    MissingCase{"UnknownPtr", "9.2.0.192.in-addr.arpa", DnsType::Ptr, kDnsNameError},
                    MissingCase{"NoMx", "a.example.test", DnsType::Mx, kDnsNoRecords},
                    MissingCase{"NoTxt", "a.example.test", DnsType::Txt, kDnsNoRecords},
                    MissingCase{"NoA", "example.test", DnsType::A, kDnsNoRecords},
                    MissingCase{"NoAaaa", "txt.example.test", DnsType::Aaaa, kDnsNoRecords},
                    // The longest names the checks let through reach the server.
                    MissingCase{"Label63", LongName(63) + ".test", DnsType::A, kDnsNameError},
                    MissingCase{"Name253", LongName(253), DnsType::A, kDnsNameError},
                    MissingCase{"Name253TrailingDot", LongName(253) + ".", DnsType::A, kDnsNameError}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Delivery threads ask all at once; each must get its own answer.
TEST_F(DnsQueryTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed; every thread is joined before the
  // vector is read.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        // MX and TXT alternate, so concurrent queries ask different questions, and a reply handed
        // to the wrong caller shows up as a wrong record count.
        bool mx = (t + i) % 2 == 0;
        DnsAnswer answer = mx ? Ask("example.test", DnsType::Mx) : Ask("one.example.test", DnsType::Txt);
        if (answer.status != kDnsOk || answer.records.size() != (mx ? 3u : 1u)) ++wrong[t];
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

struct NameCase {
  const char* name;
  std::string query;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

// Not derived from DnsQueryTest, so these run even without unbound.
class DnsInvalidNameTest : public testing::TestWithParam<NameCase> {};

// Refused before any server is asked: the server named here does not exist.
TEST_P(DnsInvalidNameTest, IsRefusedWithoutAsking) {
  auto start = Clock::now();
  // The limit is 2000 ms while the check allows under 100 ms, so any real network wait would fail
  // the test.
  DnsAnswer answer = DnsQuery(GetParam().query, DnsType::A, "127.0.0.1:9", 2000);
  EXPECT_EQ(answer.status, kDnsInvalidName);
  EXPECT_TRUE(answer.records.empty());
  EXPECT_LT(Clock::now() - start, 100ms);
}

// Name254 is one over the longest accepted name; the Nul case uses an s literal so the zero byte
// stays inside the string instead of ending it.
INSTANTIATE_TEST_SUITE_P(
    DnsTable, DnsInvalidNameTest,
    testing::Values(NameCase{"Empty", ""}, NameCase{"RootOnly", "."}, NameCase{"LeadingDot", ".example.test"},
                    NameCase{"EmptyLabel", "a..example.test"}, NameCase{"TwoTrailingDots", "example.test.."},
                    NameCase{"Label64", std::string(64, 'x') + ".test"}, NameCase{"Name254", LongName(254)},
                    NameCase{"Blank", "ex ample.test"}, NameCase{"Tab", "example.test\t"},
                    NameCase{"Nul", "example\0.test"s}, NameCase{"Delete", "exam\x7fple.test"},
                    NameCase{"HighByte", "b\xc3\xa4r.test"}, NameCase{"Backslash", "a\\.example.test"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class DnsServerSettingTest : public testing::TestWithParam<NameCase> {};

TEST_P(DnsServerSettingTest, MalformedFailsWithoutAsking) {
  auto start = Clock::now();
  // A malformed server setting gives kDnsServerFailure, not kDnsInvalidName.
  DnsAnswer answer = DnsQuery("example.test", DnsType::Mx, GetParam().query, 2000);
  EXPECT_EQ(answer.status, kDnsServerFailure);
  EXPECT_TRUE(answer.records.empty());
  EXPECT_LT(Clock::now() - start, 100ms);
}

INSTANTIATE_TEST_SUITE_P(
    DnsTable, DnsServerSettingTest,
    testing::Values(NameCase{"HostName", "dns.example.test"}, NameCase{"ThreeParts", "127.0.0"},
                    NameCase{"OctetTooBig", "127.0.0.256"}, NameCase{"Ipv6", "::1"},
                    NameCase{"LeadingBlank", " 127.0.0.1"}, NameCase{"EmptyPort", "127.0.0.1:"},
                    NameCase{"PortZero", "127.0.0.1:0"}, NameCase{"PortTooBig", "127.0.0.1:65536"},
                    NameCase{"PortNotNumber", "127.0.0.1:dns"}, NameCase{"PortSigned", "127.0.0.1:+53"},
                    NameCase{"TwoPorts", "127.0.0.1:53:53"}, NameCase{"TwoServers", "127.0.0.1,127.0.0.2"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A UDP server giving every question the same reply: the question echoed back with
// `rcode` and no answers, or, if `broken`, with one answer record cut off after 3 bytes.
class FakeServer {
 public:
  // socket_ and stop_ are set up before the constructor body starts the thread, so the thread
  // never sees them unready.
  FakeServer(int rcode, bool broken) : socket_(BoundSocket(SOCK_DGRAM, 0)) {
    thread_ = std::thread([this, rcode, broken] {
      pollfd wait{socket_.get(), POLLIN, 0};
      while (!stop_) {
        // The 10 ms poll limit makes the loop check stop_ at least that often, so the destructor's
        // join returns quickly.
        if (::poll(&wait, 1, 10) != 1) continue;
        char query[512];
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        ssize_t length = ::recvfrom(socket_.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        // Anything shorter than the 12-byte DNS header is ignored.
        if (length < 12) continue;
        // Echoing the query keeps its ID and question, so the client takes the reply as its own.
        std::string reply(query, length);
        reply[2] = static_cast<char>(reply[2] | 0x80);  // a response
        reply[3] = static_cast<char>(0x80 | rcode);     // recursion available
        if (broken) {
          reply[7] = 1;          // one answer record...
          reply += "\xc0\x0c\x00";  // ...that ends inside its type
        }
        ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
      }
    });
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    // stop_ is set before join, otherwise the loop would never end.
    stop_ = true;
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(PortOf(socket_)); }

 private:
  UniqueFd socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ReplyCase {
  const char* name;
  int rcode;
  bool broken;
  int status;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class DnsBadReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(DnsBadReplyTest, GivesItsStatus) {
  FakeServer server(GetParam().rcode, GetParam().broken);
  auto start = Clock::now();
  DnsAnswer answer = DnsQuery("example.test", DnsType::Mx, server.Address(), 2000);
  EXPECT_EQ(answer.status, GetParam().status);
  EXPECT_TRUE(answer.records.empty());
  // Well under the 2000 ms limit: a bad reply must be acted on as soon as it arrives, not waited
  // out.
  EXPECT_LT(Clock::now() - start, 500ms);
}

// Rcodes 4 and 5 map to server failure like 2; rcode 0 with no answers means no records, and a
// cut-off record is a server failure.
INSTANTIATE_TEST_SUITE_P(DnsTable, DnsBadReplyTest,
                         testing::Values(ReplyCase{"FormatError", 1, false, kDnsFormatError},
                                         ReplyCase{"ServerFailure", 2, false, kDnsServerFailure},
                                         ReplyCase{"NameError", 3, false, kDnsNameError},
                                         ReplyCase{"NotImplemented", 4, false, kDnsServerFailure},
                                         ReplyCase{"Refused", 5, false, kDnsServerFailure},
                                         ReplyCase{"NoAnswer", 0, false, kDnsNoRecords},
                                         ReplyCase{"BrokenRecord", 0, true, kDnsServerFailure}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A server that takes the question and never replies: the caller gets its time back.
TEST(DnsSilentServerTest, TimesOutWithinTheCallersTime) {
  // Nothing ever reads from this socket, so queries pile up in its buffer and get no reply.
  UniqueFd silent = BoundSocket(SOCK_DGRAM, 0);
  ASSERT_TRUE(silent);
  std::string server = "127.0.0.1:" + std::to_string(PortOf(silent));
  auto start = Clock::now();
  DnsAnswer answer = DnsQuery("example.test", DnsType::Mx, server, 300);
  auto took = Clock::now() - start;
  EXPECT_EQ(answer.status, kDnsTimeout);
  EXPECT_TRUE(answer.records.empty());
  // At least 250 ms of the 300 ms limit and under 600 ms: the timeout is neither cut short nor
  // overrun by much.
  EXPECT_GE(took, 250ms) << Milliseconds(took);
  EXPECT_LT(took, 600ms) << Milliseconds(took);
}

// Nothing listens there: the refusal counts as a server failure, and comes quickly.
TEST(DnsSilentServerTest, ClosedPortIsAServerFailure) {
  // The temporary socket closes at the end of this statement, leaving a port with nothing bound to
  // it.
  uint16_t port = PortOf(BoundSocket(SOCK_DGRAM, 0));
  auto start = Clock::now();
  DnsAnswer answer = DnsQuery("example.test", DnsType::Mx, "127.0.0.1:" + std::to_string(port), 2000);
  auto took = Clock::now() - start;
  EXPECT_EQ(answer.status, kDnsServerFailure);
  EXPECT_LT(took, 500ms) << Milliseconds(took);
}

}  // namespace
}  // namespace fm::platform
