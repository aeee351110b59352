/*
 * Keeps up to kCapacity (sender, recipient) pairs in a vector ordered oldest to newest. Each
 * lookup compares without regard to case. A hit is moved to the newest end, and when the cache is
 * full, adding drops the oldest pair from the front.
 */
#include "antispam/address_cache.h"

#include <algorithm>

#include "core/text_util.h"

namespace fm {

std::size_t CAddressCache::Locate(std::string_view sender, std::string_view recipient) const {
  // Scans from the newest end. The `i-- > 0` form stops cleanly at index 0 without unsigned
  // wraparound.
  for (std::size_t i = pairs_.size(); i-- > 0;)
    if (EqualsIgnoreCase(pairs_[i].first, sender) && EqualsIgnoreCase(pairs_[i].second, recipient)) return i;
  return std::string::npos;
}

bool CAddressCache::Find(std::string_view sender, std::string_view recipient) {
  std::lock_guard guard(lock_);
  const std::size_t at = Locate(sender, recipient);
  if (at == std::string::npos) return false;
  // Rotating moves only the hit to the end and keeps the order of the others.
  std::rotate(pairs_.begin() + static_cast<std::ptrdiff_t>(at), pairs_.begin() + static_cast<std::ptrdiff_t>(at) + 1,
              pairs_.end());
  return true;
}

void CAddressCache::Add(std::string_view sender, std::string_view recipient) {
  if (Find(sender, recipient)) return;
  std::lock_guard guard(lock_);
  // Frees one slot by dropping the oldest pair, so the size never exceeds kCapacity.
  if (pairs_.size() >= kCapacity) pairs_.erase(pairs_.begin());
  pairs_.emplace_back(sender, recipient);
}

void CAddressCache::Remove(std::string_view sender, std::string_view recipient) {
  std::lock_guard guard(lock_);
  const std::size_t at = Locate(sender, recipient);
  if (at != std::string::npos) pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::size_t CAddressCache::Size() {
  std::lock_guard guard(lock_);
  return pairs_.size();
}

}  // namespace fm
