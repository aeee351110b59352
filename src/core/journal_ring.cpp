#include "core/journal_ring.h"

#include <algorithm>
#include <cstring>

namespace fm {

void JournalRing::Linearize() {
  if (start_ == 0) return;
  std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(start_), slots_.end());
  start_ = 0;
}

void JournalRing::Push(std::string_view line, std::size_t max_lines) {
  if (max_lines == 0) return;
  Slot* slot;
  if (count_ < max_lines) {
    Linearize();
    slot = &slots_.emplace_back();
    ++count_;
  } else {
    Trim(max_lines);
    slot = &slots_[start_];  // the oldest line's slot takes the new line
    start_ = (start_ + 1) % slots_.size();
  }
  // A cut line keeps its line break: temp.log and the journal view are read line by line.
  const bool cut = line.size() > kJournalLineMax;
  line = line.substr(0, cut ? kJournalLineMax - 2 : kJournalLineMax);
  std::memcpy(slot->text, line.data(), line.size());
  if (cut) std::memcpy(slot->text + line.size(), "\r\n", 2);
  slot->length = static_cast<uint16_t>(line.size() + (cut ? 2 : 0));
}

void JournalRing::Trim(std::size_t max_lines) {
  if (count_ <= max_lines) return;
  Linearize();
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(count_ - max_lines));
  count_ = max_lines;
  slots_.shrink_to_fit();
}

void JournalRing::Clear() {
  slots_.clear();
  slots_.shrink_to_fit();
  start_ = 0;
  count_ = 0;
}

}  // namespace fm
