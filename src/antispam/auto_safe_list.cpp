/*
 * Keeps one user's list as a vector ordered oldest use first, mirroring a text file of
 * "time<address>" lines. Load reads the file under a process-wide lock, then parses it outside the
 * lock, sorts it by time and drops the oldest entries beyond capacity. Contains and Add then
 * reorder and extend the vector in memory, and set dirty_ when a time or an entry changes. Save
 * writes the whole list back only after a Load and only when dirty, so a list that was never
 * loaded never overwrites its file.
 */
#include "antispam/auto_safe_list.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/text_util.h"
#include "platform/file_snapshot.h"
#include "platform/file_util.h"

namespace fm {
namespace {

// Lists are small; a file larger than this is not one of ours.
constexpr std::size_t kMaxListFile = 4 * 1024 * 1024;

// One lock for the loading and saving of every list in the server.
std::mutex& ListFileLock() {
  static std::mutex lock;
  return lock;
}

std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

CAutoSafeList::CAutoSafeList(std::string path, int configured)
    : path_(std::move(path)), capacity_(CapacityFor(configured)), now_(SystemNow) {}

std::size_t CAutoSafeList::CapacityFor(int configured) {
  // Out-of-range values are pulled in, not refused: 500 gives 1000, 3000 gives 2000, and 1500
  // stays 1500.
  return static_cast<std::size_t>(std::clamp(configured, 1000, 2000));
}

std::string AutoSafeListPath(std::string_view settings_folder) {
  return std::string(settings_folder) + "/autosafelist.txt";
}

void CAutoSafeList::Load() {
  std::string text;
  {
    std::lock_guard guard(ListFileLock());
    // Only the file read is locked; parsing below works on the local copy.
    entries_.clear();
    // Read on every message to its owner, and usually missing: the settings folder's
    // cached look answers that without a call of its own.
    const std::size_t slash = path_.rfind('/');
    if (slash == std::string::npos) {
      platform::ReadWholeFile(path_, text, kMaxListFile);
    } else {
      platform::ReadFileInFolderCached(path_.substr(0, slash), path_.substr(slash + 1), text, kMaxListFile);
    }
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(pos, end - pos);
    // Skips the two-byte line end; for a last line without one, pos passes text.size() and ends
    // the loop.
    pos = end + 2;
    const std::size_t open = line.find('<');
    // A line lacking '<', or lacking a '>' after it, is skipped by the npos test below.
    const std::size_t close = open == std::string_view::npos ? open : line.find('>', open);
    if (close == std::string_view::npos) continue;
    const std::string_view address = line.substr(open + 1, close - open - 1);
    if (address.empty() || address.size() > kMaxAddress) continue;
    // The time is written as a signed 32-bit number; read it back sign-extended.
    const auto low = static_cast<std::int32_t>(LeadingInt(line.substr(0, open)));
    entries_.push_back(Entry{std::string(address), static_cast<std::int64_t>(low)});
  }
  // The sort is stable, so entries with equal times keep their file order; the oldest entries then
  // fall off the front until only capacity remain.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  if (entries_.size() > capacity_)
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity_));
  loaded_ = true;
  dirty_ = false;
}

bool CAutoSafeList::Contains(std::string_view address, bool touch) {
  // Searched from the back, the most recently used end.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (!EqualsIgnoreCase(entries_[i].address, address)) continue;
    const std::int64_t now = now_();
    if (touch && now - entries_[i].used > kTouchAfter) {
      entries_[i].used = now;
      dirty_ = true;
    }
    // The found entry moves to the back even when touch is false or its time is too recent to
    // rewrite; that move alone leaves dirty_ unchanged, so it reaches the file only with a later
    // change.
    if (i + 1 != entries_.size()) {
      std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  entries_.end());
    }
    return true;
  }
  return false;
}

void CAutoSafeList::Add(std::string_view address) {
  const std::string clean = Trim(address, " \t\r\n<>");
  if (clean.empty() || clean.size() > kMaxAddress || Contains(clean, true)) return;
  // With 2000 entries and a capacity of 2000, one oldest entry goes, leaving room for the new one.
  if (entries_.size() >= capacity_)
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity_ + 1));
  entries_.push_back(Entry{clean, now_()});
  dirty_ = true;
}

bool CAutoSafeList::Save() {
  // Returns true without writing when there is nothing to write, including for a list that was
  // never loaded.
  if (!loaded_ || !dirty_) return true;
  std::string text;
  for (const Entry& entry : entries_) {
    // Only the low 32 bits survive, as a signed number, matching the sign extension in Load: a
    // used value of 0x100000005 is written as 5.
    text += std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(entry.used & 0xffffffff)));
    text += "<" + entry.address + ">\r\n";
  }
  std::lock_guard guard(ListFileLock());
  const std::size_t slash = path_.rfind('/');
  if (slash != std::string::npos) platform::MakeFolders(path_.substr(0, slash));
  if (!platform::WriteFileDurable(path_, text)) return false;
  dirty_ = false;
  return true;
}

}  // namespace fm
