/*
 * Lookup scans the deque from front to back under the lock, and Store appends at the back, so the
 * front holds the oldest entries, which eviction drops first.
 */
#include "antispam/rbl_cache.h"

#include "core/text_util.h"

namespace fm {

std::optional<CRblCache::Hit> CRblCache::Lookup(std::string_view ip, std::int64_t now_seconds) {
  if (ip.size() > kMaxIpLength) ip = ip.substr(0, kMaxIpLength);
  std::lock_guard lock(lock_);
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (!EqualsIgnoreCase(entry->ip, ip)) continue;
    const std::int64_t age = now_seconds - entry->stored;
    // Example: a clean entry stored at 1000 is still a hit at 1600 and removed at 1601.
    if (age > (entry->listed ? kListedSeconds : kCleanSeconds)) {
      entries_.erase(entry);
      return std::nullopt;
    }
    return Hit{entry->listed, entry->server};
  }
  return std::nullopt;
}

void CRblCache::Store(std::string_view ip, std::string_view server, bool listed, std::int64_t now_seconds) {
  Entry entry{std::string(ip.substr(0, kMaxIpLength)), std::string(server.substr(0, kMaxServerLength)), listed,
              now_seconds};
  std::lock_guard lock(lock_);
  // The test is "more than", so the list peaks at kMaxEntries + 1.
  if (entries_.size() > kMaxEntries) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::size_t CRblCache::Size() {
  std::lock_guard lock(lock_);
  return entries_.size();
}

}  // namespace fm
