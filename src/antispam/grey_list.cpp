/*
 * Greylists mail by client address, sender and recipient: the first try of a triplet is refused
 * and remembered, and a retry after the initial timeout moves the triplet to the verified table,
 * which then passes it at once. Both tables map a 32-bit hash of the triplet to a time in seconds
 * and share lock_. They are read from two files in temp_folder at construction. _Refresh prunes
 * them and writes them back; the background thread runs it at start and then every kRefreshSeconds
 * until destruction.
 */
#include "antispam/grey_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/config.h"
#include "core/text_util.h"
#include "platform/unique_fd.h"

namespace fm {
namespace {

constexpr const char* kVerifiedFile = "greylistv.dat";
constexpr const char* kUnverifiedFile = "greylistunv.dat";
// Buckets are reserved up front so the tables do not rehash while filling; with the 0.75 load
// limit they hold about 75,000 and 1,500,000 keys before growing.
constexpr std::size_t kUnverifiedBuckets = 100000;
constexpr std::size_t kVerifiedBuckets = 2000000;
constexpr float kMaxLoad = 0.75f;

void PutLittleEndian(unsigned char* out, std::uint64_t value, int bytes) {
  // Least significant byte first: 0x0102 in two bytes is written as 02 01.
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(const unsigned char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

bool ReadWhole(int fd, std::vector<unsigned char>& out) {
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read cut by a signal is retried; end of file ends the read with success.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.insert(out.end(), buffer, buffer + got);
  }
}

bool WriteWhole(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

std::uint32_t GreyListHash(std::string_view text) {
  std::uint32_t hash = 0;
  for (const char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Only ASCII lower-case letters are raised, so case differences give the same key; other bytes
    // are hashed as they are.
    if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 'a' + 'A');
    // Triplets that hash alike share one entry.
    hash = (hash * 16777619u) ^ byte;
  }
  return hash;
}

CGreyList::CGreyList(const CConfig& config, std::string temp_folder, bool start_refresh, Clock clock)
    : config_(config), folder_(std::move(temp_folder)), clock_(std::move(clock)) {
  unverified_.max_load_factor(kMaxLoad);
  verified_.max_load_factor(kMaxLoad);
  unverified_.rehash(kUnverifiedBuckets);
  verified_.rehash(kVerifiedBuckets);
  const std::int64_t now = Now();
  // The verified timeout is in days and the unverified one in hours; loading drops entries already
  // too old.
  Load(kVerifiedFile, verified_, static_cast<std::int64_t>(config_.GetInt("greylist/verifiedtimeout")) * 86400, now);
  Load(kUnverifiedFile, unverified_,
       static_cast<std::int64_t>(config_.GetInt("greylist/unverifiedtimeout")) * 3600, now);
  if (!start_refresh) return;
  try {
    // Set before the thread starts; if the thread cannot be created, the list works on without the
    // periodic refresh and its files are never written.
    stopped_ = false;
    thread_ = std::thread([this] { RefreshLoop(); });
  } catch (const std::system_error&) {
    stopped_ = true;  // works on without the periodic refresh
  }
}

CGreyList::~CGreyList() {
  {
    std::lock_guard guard(wake_lock_);
    // Set under wake_lock_ so the loop cannot miss it between its test of stop_ and its wait.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::int64_t CGreyList::Now() const {
  return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

bool CGreyList::Test(std::string_view sender, std::string_view recipient, std::string_view ip) {
  // Mail to "postmaster-antivirus@" addresses is never delayed.
  if (StartsWithIgnoreCase(recipient, "postmaster-antivirus@")) return true;
  if (config_.GetInt("greylist/enabled") == 0) return true;
  // The setting is in minutes: 5 gives 300 s, so a first try at t=0 is refused, a retry at t=200
  // is refused too, and a retry at t=301 passes and is verified.
  const std::int64_t initial = static_cast<std::int64_t>(config_.GetInt("greylist/initialtimeout")) * 60;
  std::string triplet;
  triplet.reserve(ip.size() + sender.size() + recipient.size());
  triplet.append(ip).append(sender).append(recipient);
  const std::uint32_t key = GreyListHash(triplet);
  const std::int64_t now = Now();

  CSafeCSLocker locker(lock_, true, "CGreyList::Test");
  if (auto found = verified_.find(key); found != verified_.end()) {
    // Each pass of a verified triplet renews its time, so the triplet stays verified as long as it
    // returns within the verified timeout.
    found->second = now;
    return true;
  }
  if (auto found = unverified_.find(key); found != unverified_.end()) {
    // A retry inside the window keeps the time of the first try, so the window counts from the
    // first attempt.
    if (now - found->second <= initial) return false;
    unverified_.erase(found);
    verified_[key] = now;
    return true;
  }
  unverified_.emplace(key, now);
  return false;
}

void CGreyList::_Refresh() {
  if (config_.GetInt("greylist/enabled") == 0) return;
  const std::int64_t now = Now();
  // Uses the same units as Load: hours for unverified entries, days for verified ones.
  const std::int64_t unverified_age = static_cast<std::int64_t>(config_.GetInt("greylist/unverifiedtimeout")) * 3600;
  const std::int64_t verified_age = static_cast<std::int64_t>(config_.GetInt("greylist/verifiedtimeout")) * 86400;
  CSafeCSLocker locker(lock_, true, "CGreyList::_Refresh");
  std::erase_if(unverified_, [&](const auto& entry) { return now - entry.second > unverified_age; });
  std::erase_if(verified_, [&](const auto& entry) { return now - entry.second > verified_age; });
  // Both tables are saved while the lock is held, so Test waits until the files are written.
  Save(kUnverifiedFile, unverified_);
  Save(kVerifiedFile, verified_);
}

std::size_t CGreyList::VerifiedCount() {
  CSafeCSLocker locker(lock_, true, "CGreyList::Count");
  return verified_.size();
}

std::size_t CGreyList::UnverifiedCount() {
  CSafeCSLocker locker(lock_, true, "CGreyList::Count");
  return unverified_.size();
}

void CGreyList::RefreshLoop() {
  std::unique_lock guard(wake_lock_);
  while (!stop_) {
    // The wake lock is released while refreshing, so the destructor can set stop_ without waiting
    // for a save.
    guard.unlock();
    _Refresh();
    guard.lock();
    // Wakes early on stop; otherwise sleeps kRefreshSeconds before the next refresh.
    wake_.wait_for(guard, std::chrono::seconds(kRefreshSeconds), [this] { return stop_; });
  }
  stopped_ = true;
}

void CGreyList::Load(const std::string& name, Table& table, std::int64_t timeout, std::int64_t now) {
  platform::UniqueFd fd(::open((folder_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file leaves the table empty; a read error loads nothing from that file.
  if (!fd) return;
  std::vector<unsigned char> data;
  if (!ReadWhole(fd.get(), data)) return;
  // A cut-off record at the end of the file is ignored.
  for (std::size_t at = 0; at + kRecordSize <= data.size(); at += kRecordSize) {
    const auto key = static_cast<std::uint32_t>(GetLittleEndian(&data[at], 4));
    const auto stamp = static_cast<std::int64_t>(GetLittleEndian(&data[at + 4], 8));
    // Entries dated in the future or older than the timeout are dropped; a verified timeout of 36
    // days gives 3,110,400 s.
    if (stamp > now || now - stamp > timeout) continue;
    table[key] = stamp;
  }
}

// Written beside the old file and renamed over it, so a crash in the middle of a save
// leaves the previous table rather than a cut-off one.
bool CGreyList::Save(const std::string& name, const Table& table) {
  // Each record is a 4-byte key followed by an 8-byte time, both little-endian, in hash-table
  // order.
  std::vector<unsigned char> data(table.size() * kRecordSize);
  std::size_t at = 0;
  for (const auto& [key, stamp] : table) {
    PutLittleEndian(&data[at], key, 4);
    PutLittleEndian(&data[at + 4], static_cast<std::uint64_t>(stamp), 8);
    at += kRecordSize;
  }
  const std::string path = folder_ + "/" + name;
  const std::string temporary = path + ".tmp";
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  const bool written = WriteWhole(fd.get(), data.data(), data.size());
  fd.reset();
  // On a failed write or rename, the temporary file is removed and the old file stays.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace fm
