#pragma once
// The process-wide memory of blocklist answers, shared by every SMTP session: a clean
// address is not asked about again for 10 minutes, a listed one for 12 hours. Answers
// that met a DNS error are never stored, so the next session asks again.
//
// Thread-safety: every member may be called from any thread; one lock guards the list.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

class CRblCache {
 public:
  static constexpr std::size_t kMaxEntries = 20000;
  static constexpr std::int64_t kCleanSeconds = 600;
  static constexpr std::int64_t kListedSeconds = 43200;
  static constexpr std::size_t kMaxIpLength = 48;
  static constexpr std::size_t kMaxServerLength = 125;

  struct Hit {
    bool listed = false;
    std::string server;  // the listing zone; empty when not listed
  };

  // The first entry for `ip` (compared without regard to case). An entry past its age
  // (600 s clean, 43200 s listed) is removed and the lookup misses, even if a younger
  // entry for the same address follows it.
  std::optional<Hit> Lookup(std::string_view ip, std::int64_t now_seconds);

  // Appends an entry (another one when the address is already present). When the list
  // already holds more than kMaxEntries, the oldest entry goes first.
  void Store(std::string_view ip, std::string_view server, bool listed, std::int64_t now_seconds);

  std::size_t Size();

 private:
  struct Entry {
    std::string ip;
    std::string server;
    bool listed = false;
    std::int64_t stored = 0;
  };

  std::mutex lock_;
  std::deque<Entry> entries_;
};

}  // namespace fm
