#include "platform/dns_query.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace fm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Two tries per server. c-ares waits twice as long on the second round, so a try of a
// third of the caller's time fills it with one server. More servers (from resolv.conf)
// would take longer; the deadline in Drive cuts them off.
constexpr int kTries = 2;
constexpr int kTryShares = 3;

// Checked here rather than left to c-ares: it accepts some of these (a blank, a NUL cut
// the name short) and reads a backslash as an escape, so the question on the wire would
// not be the name the caller asked about.
bool QueryableName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\') return false;
    if (c != '.') {
      if (++label > 63) return false;
    } else if (label == 0) {
      return false;
    } else {
      label = 0;
    }
  }
  return label > 0;
}

// "a.b.c.d" or "a.b.c.d:port": the setting names one IPv4 server. Checked before c-ares
// sees it, because c-ares' list syntax would also take several servers or IPv6 addresses
// and the setting would quietly mean more than it says.
bool ValidServer(std::string_view server) {
  size_t colon = server.find(':');
  std::string host(server.substr(0, colon));
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view digits = server.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  int port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return error == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
}

int StatusOf(int ares_status) {
  switch (ares_status) {
    case ARES_SUCCESS: return kDnsOk;
    case ARES_ENODATA: return kDnsNoRecords;
    case ARES_ENOTFOUND: return kDnsNameError;
    case ARES_EFORMERR: return kDnsFormatError;
    case ARES_EBADNAME: return kDnsInvalidName;
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:  // only Drive cancels, when the caller's time is up
      return kDnsTimeout;
    default: return kDnsServerFailure;
  }
}

int TakeAddresses(int status, hostent* host, std::vector<DnsRecord>& out) {
  if (status != ARES_SUCCESS) return status;
  char text[INET6_ADDRSTRLEN];
  for (char** address = host->h_addr_list; *address != nullptr; ++address)
    if (::inet_ntop(host->h_addrtype, *address, text, sizeof text) != nullptr) out.push_back({text});
  ares_free_hostent(host);
  return ARES_SUCCESS;
}

int TakeMx(const unsigned char* reply, int length, std::vector<DnsRecord>& out) {
  ares_mx_reply* list = nullptr;
  int status = ares_parse_mx_reply(reply, length, &list);
  if (status != ARES_SUCCESS) return status;
  for (ares_mx_reply* mx = list; mx != nullptr; mx = mx->next) {
    std::string host = mx->host;
    if (host == ".") host.clear();  // null MX: the caller decides what "no mail here" means
    out.push_back({std::move(host), mx->priority});
  }
  ares_free_data(list);
  return ARES_SUCCESS;
}

// One TXT record may be split into strings of up to 255 bytes (a long DKIM key, say);
// SPF and DKIM read them as one text, so they are joined here.
int TakeTxt(const unsigned char* reply, int length, std::vector<DnsRecord>& out) {
  ares_txt_ext* list = nullptr;
  int status = ares_parse_txt_reply_ext(reply, length, &list);
  if (status != ARES_SUCCESS) return status;
  for (ares_txt_ext* part = list; part != nullptr; part = part->next) {
    if (part->record_start || out.empty()) out.emplace_back();
    out.back().text.append(reinterpret_cast<const char*>(part->txt), part->length);
  }
  ares_free_data(list);
  return ARES_SUCCESS;
}

// c-ares lists every PTR target among the aliases, in answer order, and sets the host
// name to just one of them. The address it wants is only copied into the result.
int TakePtr(const unsigned char* reply, int length, std::vector<DnsRecord>& out) {
  in_addr unused{};
  hostent* host = nullptr;
  int status = ares_parse_ptr_reply(reply, length, &unused, sizeof unused, AF_INET, &host);
  if (status != ARES_SUCCESS) return status;
  for (char** alias = host->h_aliases; *alias != nullptr; ++alias) out.push_back({*alias});
  ares_free_hostent(host);
  return ARES_SUCCESS;
}

int TakeRecords(DnsType type, const unsigned char* reply, int length, std::vector<DnsRecord>& out) {
  hostent* host = nullptr;
  switch (type) {
    case DnsType::A: {
      int status = ares_parse_a_reply(reply, length, &host, nullptr, nullptr);
      return TakeAddresses(status, host, out);
    }
    case DnsType::Aaaa: {
      int status = ares_parse_aaaa_reply(reply, length, &host, nullptr, nullptr);
      return TakeAddresses(status, host, out);
    }
    case DnsType::Mx: return TakeMx(reply, length, out);
    case DnsType::Txt: return TakeTxt(reply, length, out);
    case DnsType::Ptr: return TakePtr(reply, length, out);
  }
  return ARES_EBADQUERY;
}

struct Pending {
  explicit Pending(DnsType asked) : type(asked) {}
  DnsType type;
  bool done = false;
  DnsAnswer answer;
};

// The reply buffer lives only during this call, so the records are taken out here.
void OnReply(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length) {
  auto& pending = *static_cast<Pending*>(arg);
  pending.done = true;
  if (status == ARES_SUCCESS) status = TakeRecords(pending.type, reply, length, pending.answer.records);
  if (status == ARES_SUCCESS && pending.answer.records.empty()) status = ARES_ENODATA;
  pending.answer.status = StatusOf(status);
  if (pending.answer.status != kDnsOk) pending.answer.records.clear();
}

class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  ares_channel* out() { return &channel_; }
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

int Milliseconds(Clock::duration span) {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  return static_cast<int>(std::max<int64_t>(0, ceil<milliseconds>(span).count()));
}

// Waits for c-ares' sockets and timers until the reply came or the deadline passed. poll,
// not select: a busy server has descriptors above FD_SETSIZE. Returns false if poll fails.
bool Drive(ares_channel channel, const Pending& pending, Clock::time_point deadline) {
  while (!pending.done) {
    int left_ms = Milliseconds(deadline - Clock::now());
    if (left_ms == 0) return true;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = {sockets[i], events, 0};
    }
    timeval limit{left_ms / 1000, (left_ms % 1000) * 1000};
    timeval buffer{};
    timeval* wait = ares_timeout(channel, &limit, &buffer);
    // Rounded up, so a timer a fraction of a millisecond away is not polled for in a spin.
    int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // runs the timers
      continue;
    }
    for (nfds_t i = 0; i < count && !pending.done; ++i) {
      // An error or hang-up is passed on as readable: c-ares learns of it when it reads.
      bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (fds[i].revents & POLLOUT) != 0;
      if (readable || writable)
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return true;
}

}  // namespace

DnsAnswer DnsQuery(std::string_view name, DnsType type, std::string_view server, int timeout_ms) {
  if (!QueryableName(name)) return {kDnsInvalidName, {}};
  if (!server.empty() && !ValidServer(server)) return {kDnsServerFailure, {}};
  static std::once_flag library;
  std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  timeout_ms = std::max(timeout_ms, 1);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Declared before the channel so that it outlives every callback the channel makes.
  Pending pending(type);
  Channel channel;
  ares_options options{};
  // No search domains: every name the server looks up is absolute. Truncated UDP replies
  // are asked again over TCP (ARES_FLAG_IGNTC stays off): a domain with hundreds of MX
  // records or a long TXT answer must arrive whole.
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = std::max(timeout_ms / kTryShares, 1);
  options.tries = kTries;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  if (ares_init_options(channel.out(), &options, mask) != ARES_SUCCESS) return {kDnsServerFailure, {}};
  if (!server.empty() && ares_set_servers_ports_csv(channel.get(), std::string(server).c_str()) != ARES_SUCCESS)
    return {kDnsServerFailure, {}};

  ares_query(channel.get(), std::string(name).c_str(), C_IN, static_cast<int>(type), OnReply, &pending);
  bool polled = Drive(channel.get(), pending, deadline);
  if (!pending.done) ares_cancel(channel.get());  // calls OnReply with ARES_ECANCELLED
  if (!polled) return {kDnsServerFailure, {}};
  return std::move(pending.answer);
}

}  // namespace fm::platform
