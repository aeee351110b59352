#pragma once
// Message flags that could not be written into their message files (the file was locked,
// read-only or on a full disk), kept by path until a later write succeeds. Every read of a
// message's flags looks here first, so a client never sees a flag change undone. The table
// is small by design: when it holds kMaxEntries and one more is added, something is badly
// wrong with the store, and the process ends (ExitReason::kFlagTableFull) so that the
// supervisor starts afresh.
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/safe_lock.h"

namespace fm {

class CMail;

class CMailFlags {
 public:
  static constexpr std::size_t kMaxEntries = 200;

  // The flags stored for `path` (compared without regard to ASCII case); `found` tells
  // whether there were any. 0 when not found.
  int Get(std::string_view path, bool& found) const;
  // Stores or replaces the flags of `path`.
  void Set(std::string_view path, int flags);
  void Remove(std::string_view path);
  std::size_t Count() const;

 private:
  struct Entry {
    std::string path;
    int flags;
  };
  mutable CCriticalSection lock_;
  std::vector<Entry> entries_;
};

// The flags of `mail`: the overlay's when it holds the path, else the file's (-1 when the
// file has none).
int ReadMessageFlags(const CMail& mail, const CMailFlags& overlay);
// Writes `flags` into the message file; when that fails they go to the overlay, and when it
// succeeds any overlay entry is dropped. True when the file took them.
// `sync` as for CMail::put_Flags.
bool WriteMessageFlags(CMail& mail, int flags, CMailFlags& overlay, bool sync = true);

}  // namespace fm
