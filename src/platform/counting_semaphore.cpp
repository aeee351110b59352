#include "platform/counting_semaphore.h"

#include <cerrno>
#include <cstdlib>

namespace fm::platform {

// sem_init and sem_post fail only on a count beyond SEM_VALUE_MAX or a broken object,
// after which no waiter could be trusted to wake; stopping is the only safe answer.
CountingSemaphore::CountingSemaphore() {
  if (::sem_init(&semaphore_, 0, 0) != 0) std::abort();
}

CountingSemaphore::~CountingSemaphore() { ::sem_destroy(&semaphore_); }

void CountingSemaphore::Acquire() {
  while (::sem_wait(&semaphore_) != 0) {
    if (errno != EINTR) std::abort();
  }
}

void CountingSemaphore::Release(std::ptrdiff_t count) {
  for (; count > 0; --count) {
    if (::sem_post(&semaphore_) != 0) std::abort();
  }
}

}  // namespace fm::platform
