#pragma once
// A counting semaphore for threads of this process, over the C library's sem_t.
// std::counting_semaphore of the toolchain we build with (libstdc++ 12) can leave a
// waiter asleep on a count that is already above zero: the waiter sleeps on the value it
// read before a release, and a release that finds a count above zero wakes nobody. A
// reader/writer lock that hands its ownership over through it then stops for good.
//
// Thread-safety: any thread may acquire and release.

#include <semaphore.h>

#include <cstddef>

namespace fm::platform {

class CountingSemaphore {
 public:
  CountingSemaphore();
  ~CountingSemaphore();
  CountingSemaphore(const CountingSemaphore&) = delete;
  CountingSemaphore& operator=(const CountingSemaphore&) = delete;

  // Returns once it has taken one from the count, sleeping while the count is zero.
  void Acquire();
  void Release(std::ptrdiff_t count = 1);

 private:
  sem_t semaphore_;
};

}  // namespace fm::platform
