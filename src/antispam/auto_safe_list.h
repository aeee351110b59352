#pragma once
// The automatic safe list of one user: the correspondents the user has written to, learnt
// from the user's outgoing mail, so that their answers skip the spam checks. Kept in the
// file "autosafelist.txt" of the user's settings folder, one "%d<%s>" line per address
// (low 32 bits of the last-use time, then the address), least recently used first.
//
// Thread-safety: one object belongs to one thread at a time; Load and Save of every list
// in the server go through one lock, so a file is never read while it is half written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

class CAutoSafeList {
 public:
  // Addresses longer than this are not kept.
  static constexpr std::size_t kMaxAddress = 259;
  // An entry used again within this many seconds is not rewritten just for its time.
  static constexpr std::int64_t kTouchAfter = 1800;

  // `path` is the list file; `configured` the "avs/maxwhitelist" value.
  CAutoSafeList(std::string path, int configured);

  // The capacity a configured size gives: clamped to 1000..2000.
  static std::size_t CapacityFor(int configured);

  void Load();
  bool Contains(std::string_view address, bool touch);
  void Add(std::string_view address);
  // Writes the file when the list was loaded and changed since. False when writing failed.
  bool Save();

  std::size_t Size() const { return entries_.size(); }
  bool Dirty() const { return dirty_; }
  // For tests: the clock the list reads.
  void SetClock(std::int64_t (*now)()) { now_ = now; }

 private:
  struct Entry {
    std::string address;
    std::int64_t used = 0;
  };

  std::string path_;
  std::size_t capacity_;
  std::vector<Entry> entries_;  // least recently used first
  bool loaded_ = false;
  bool dirty_ = false;
  std::int64_t (*now_)();
};

// The list file of an account settings folder.
std::string AutoSafeListPath(std::string_view settings_folder);

}  // namespace fm
