#pragma once
// Greylisting: the first delivery attempt of a new (client address, sender, recipient)
// triplet is held back with a temporary failure; a retry after "greylist/initialtimeout"
// minutes passes and the triplet is remembered as verified. Only a 32-bit hash of each
// triplet is kept. Both tables are saved about every two minutes to "temp/greylistv.dat"
// and "temp/greylistunv.dat" (12-byte little-endian records: key, then a 64-bit time)
// and loaded at construction, so the learnt state survives restarts.
//
// Thread-safety: Test may be called from any number of threads; one lock guards both
// tables and the file writing. The refresh thread runs from construction to destruction
// and sleeps on a condition variable between refreshes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/safe_lock.h"

namespace fm {

class CConfig;

// The triplet key: start at 0; per byte, multiply by 16777619 (mod 2^32), then xor with
// the byte, a-z taken as A-Z.
std::uint32_t GreyListHash(std::string_view text);

class CGreyList {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since 1970
  static constexpr std::int64_t kRefreshSeconds = 120;
  static constexpr std::size_t kRecordSize = 12;

  // Loads "greylistv.dat", then "greylistunv.dat", from `temp_folder`. The refresh thread
  // starts only with `start_refresh`; without it _Refresh runs when the caller asks.
  CGreyList(const CConfig& config, std::string temp_folder, bool start_refresh = true, Clock clock = {});
  ~CGreyList();
  CGreyList(const CGreyList&) = delete;
  CGreyList& operator=(const CGreyList&) = delete;

  // True passes the recipient, false holds it ("451 4.7.1 Please try again later").
  bool Test(std::string_view sender, std::string_view recipient, std::string_view ip);

  // Drops expired entries and writes both files (nothing when greylisting is off).
  void _Refresh();

  std::size_t VerifiedCount();
  std::size_t UnverifiedCount();
  bool stopped() const { return stopped_; }

 private:
  using Table = std::unordered_map<std::uint32_t, std::int64_t>;

  void RefreshLoop();
  void Load(const std::string& name, Table& table, std::int64_t timeout, std::int64_t now);
  bool Save(const std::string& name, const Table& table);
  std::int64_t Now() const;

  const CConfig& config_;
  const std::string folder_;
  const Clock clock_;
  CCriticalSection lock_;
  Table unverified_;
  Table verified_;

  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> stopped_{true};
  std::thread thread_;
};

}  // namespace fm
