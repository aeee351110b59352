#pragma once
// The sender-confirmation cache: the (sender, recipient) pairs that have been asked to
// confirm a held message, so that one sender is asked once per recipient, not once per
// message. At most 1000 pairs, the oldest dropped first; a pair found again becomes the
// newest.
//
// Thread-safety: every member takes the cache's lock.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm {

class CAddressCache {
 public:
  static constexpr std::size_t kCapacity = 1000;

  bool Find(std::string_view sender, std::string_view recipient);
  void Add(std::string_view sender, std::string_view recipient);
  void Remove(std::string_view sender, std::string_view recipient);
  std::size_t Size();

 private:
  // Index of the newest matching pair, or npos. Caller holds the lock.
  std::size_t Locate(std::string_view sender, std::string_view recipient) const;

  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> pairs_;  // oldest first
};

}  // namespace fm
