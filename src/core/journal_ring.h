#pragma once
// The in-memory lines of one journal, oldest first. Slots are fixed 512-byte buffers;
// once the journal is full a new line reuses the oldest slot, so the steady state
// allocates nothing. Not thread-safe: the owner holds the journal's lock.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/journal_line.h"

namespace fm {

class JournalRing {
 public:
  // Appends `line` (cut to kJournalLineMax), dropping the oldest lines beyond `max_lines`.
  void Push(std::string_view line, std::size_t max_lines);
  // Keeps only the newest `max_lines` lines.
  void Trim(std::size_t max_lines);
  void Clear();
  std::size_t size() const { return count_; }

  // Calls visit(line) from the newest line to the oldest, or the other way round.
  template <typename Visit>
  void ForEachNewestFirst(Visit visit) const {
    for (std::size_t i = count_; i-- > 0;) visit(At(i));
  }
  template <typename Visit>
  void ForEachOldestFirst(Visit visit) const {
    for (std::size_t i = 0; i < count_; ++i) visit(At(i));
  }

 private:
  struct Slot {
    uint16_t length;
    char text[kJournalLineMax];
  };
  std::string_view At(std::size_t i) const {
    const Slot& slot = slots_[(start_ + i) % slots_.size()];
    return {slot.text, slot.length};
  }
  // Moves the lines so the oldest is in slot 0 (before the slot array may grow or shrink).
  void Linearize();

  std::vector<Slot> slots_;  // always exactly count_ slots
  std::size_t start_ = 0;    // slot of the oldest line
  std::size_t count_ = 0;
};

}  // namespace fm
