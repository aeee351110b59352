#pragma once
// The single-writer/multiple-reader lock that guards shared tables (the configuration
// store first of all). Many readers may hold it together; a writer holds it alone.
// Writers go first: once a writer waits, newly arriving readers wait behind it even
// while other readers still hold the lock, so a steady stream of reads cannot starve a
// configuration change. When the last holder leaves, ownership is handed over inside
// Done to one waiting writer or, when no writer waits, to every waiting reader at once;
// a woken thread owns the lock already and never competes for it again.
//
// The whole state lives in one atomic word, changed by compare-and-swap, so taking and
// leaving the lock when no one has to wait costs one atomic operation each and no
// system call. Threads that must wait sleep on a semaphore of their kind.

#include <atomic>
#include <cstdint>

#include "platform/counting_semaphore.h"

namespace fm {

class CSWMRG {
 public:
  CSWMRG() = default;
  CSWMRG(const CSWMRG&) = delete;
  CSWMRG& operator=(const CSWMRG&) = delete;

  // Takes the lock for reading; returns when it is held. Waits while a writer holds the
  // lock or any writer waits for it.
  void WaitToRead();
  // Takes the lock for writing; returns when this thread holds it alone.
  void WaitToWrite();
  // Leaves the lock after either WaitToRead or WaitToWrite and hands it over to waiting
  // threads when this was the last holder. Only a thread that holds the lock may call
  // it; a call on a free lock does nothing.
  void Done();

  // A consistent copy of the state, for diagnostics and tests; stale as soon as it is
  // returned. `active` is the number of readers holding the lock, -1 while a writer
  // holds it, 0 when it is free.
  struct Snapshot {
    int active = 0;
    int waiting_readers = 0;
    int waiting_writers = 0;
  };
  Snapshot State() const;

  // Each count is kept in 21 bits of the state word; no process has that many threads.
  static constexpr int kMaxThreads = (1 << 21) - 1;

 private:
  std::atomic<uint64_t> state_{0};
  platform::CountingSemaphore readers_;
  platform::CountingSemaphore writers_;
};

// Holds a CSWMRG for the life of the object. Mode 1 reads (WaitToRead); mode 0, and any
// other value, writes (WaitToWrite), since holding a lock alone is never unsafe.
class CSafeLocker {
 public:
  static constexpr int kRead = 1;
  static constexpr int kWrite = 0;

  CSafeLocker(CSWMRG& lock, int mode);
  ~CSafeLocker();
  CSafeLocker(const CSafeLocker&) = delete;
  CSafeLocker& operator=(const CSafeLocker&) = delete;

 private:
  CSWMRG& lock_;
};

}  // namespace fm
