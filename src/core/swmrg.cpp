#include "core/swmrg.h"

namespace fm {

namespace {

// The state word: bits 0-20 count the readers holding the lock, bit 21 is set while a
// writer holds it, bits 22-42 count waiting writers and bits 43-63 waiting readers.
// Keeping all of it in one word lets each operation decide and publish its step with
// a single compare-and-swap, exactly as if the word were guarded by a mutex.
constexpr unsigned kFieldBits = 21;
constexpr uint64_t kFieldMask = (uint64_t{1} << kFieldBits) - 1;
constexpr unsigned kWriterShift = kFieldBits;
constexpr unsigned kWaitingWritersShift = kFieldBits + 1;
constexpr unsigned kWaitingReadersShift = 2 * kFieldBits + 1;
static_assert(kWaitingReadersShift + kFieldBits == 64);

CSWMRG::Snapshot Decode(uint64_t word) {
  CSWMRG::Snapshot state;
  state.active = (word >> kWriterShift) & 1 ? -1 : static_cast<int>(word & kFieldMask);
  state.waiting_writers = static_cast<int>((word >> kWaitingWritersShift) & kFieldMask);
  state.waiting_readers = static_cast<int>((word >> kWaitingReadersShift) & kFieldMask);
  return state;
}

uint64_t Encode(const CSWMRG::Snapshot& state) {
  uint64_t word = state.active < 0 ? uint64_t{1} << kWriterShift : static_cast<uint64_t>(state.active);
  word |= static_cast<uint64_t>(state.waiting_writers) << kWaitingWritersShift;
  word |= static_cast<uint64_t>(state.waiting_readers) << kWaitingReadersShift;
  return word;
}

}  // namespace

// Every successful swap is acquire-release: taking the lock must see what the last
// holder wrote, and a reader's Done must order its reads before a following writer.
// Hand-overs are ordered by the semaphores, released only after the swap.

void CSWMRG::WaitToRead() {
  uint64_t word = state_.load(std::memory_order_relaxed);
  for (;;) {
    Snapshot state = Decode(word);
    const bool wait = state.waiting_writers > 0 || state.active < 0;
    if (wait)
      ++state.waiting_readers;
    else
      ++state.active;
    if (state_.compare_exchange_weak(word, Encode(state), std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (wait) readers_.Acquire();
      return;
    }
  }
}

void CSWMRG::WaitToWrite() {
  uint64_t word = state_.load(std::memory_order_relaxed);
  for (;;) {
    Snapshot state = Decode(word);
    const bool wait = state.active != 0;
    if (wait)
      ++state.waiting_writers;
    else
      state.active = -1;
    if (state_.compare_exchange_weak(word, Encode(state), std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (wait) writers_.Acquire();
      return;
    }
  }
}

void CSWMRG::Done() {
  uint64_t word = state_.load(std::memory_order_relaxed);
  for (;;) {
    Snapshot state = Decode(word);
    if (state.active == 0) return;
    state.active += state.active > 0 ? -1 : 1;
    bool wake_writer = false;
    int wake_readers = 0;
    if (state.active == 0) {
      if (state.waiting_writers > 0) {
        state.active = -1;
        --state.waiting_writers;
        wake_writer = true;
      } else if (state.waiting_readers > 0) {
        state.active = wake_readers = state.waiting_readers;
        state.waiting_readers = 0;
      }
    }
    if (state_.compare_exchange_weak(word, Encode(state), std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (wake_writer) writers_.Release();
      if (wake_readers > 0) readers_.Release(wake_readers);
      return;
    }
  }
}

CSWMRG::Snapshot CSWMRG::State() const { return Decode(state_.load(std::memory_order_acquire)); }

CSafeLocker::CSafeLocker(CSWMRG& lock, int mode) : lock_(lock) {
  if (mode == kRead)
    lock_.WaitToRead();
  else
    lock_.WaitToWrite();
}

CSafeLocker::~CSafeLocker() { lock_.Done(); }

}  // namespace fm
