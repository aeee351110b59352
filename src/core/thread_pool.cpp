#include "core/thread_pool.h"

#include <cxxabi.h>

#include <memory>
#include <new>

namespace fm {

namespace {

constexpr int kMinStackKilobytes = 128;
constexpr int kMaxStackKilobytes = 1023;

void* RunBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (abi::__forced_unwind&) {
    // Thread exit and cancellation unwind through here and must be let through.
    throw;
  } catch (...) {
    // Leaving the thread with an exception would call std::terminate for the process.
  }
  return nullptr;
}

}  // namespace

std::size_t WorkerStackBytes(int kilobytes) {
  if (kilobytes < 1 || kilobytes > kMaxStackKilobytes) return 0;
  return static_cast<std::size_t>(std::max(kilobytes, kMinStackKilobytes)) * 1024;
}

bool StartWorkerThread(std::size_t stack_bytes, std::function<void()> body, pthread_t& thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (stack_bytes != 0 && pthread_attr_setstacksize(&attributes, stack_bytes) != 0) {
    pthread_attr_destroy(&attributes);
    return false;
  }
  std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
  if (!owned) {
    pthread_attr_destroy(&attributes);
    return false;
  }
  int result = pthread_create(&thread, &attributes, RunBody, owned.get());
  pthread_attr_destroy(&attributes);
  if (result != 0) return false;
  owned.release();  // the thread owns it now
  return true;
}

}  // namespace fm
