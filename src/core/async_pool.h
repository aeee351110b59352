#pragma once
// The asynchronous-operation pool: session steps that may wait (opening a mailbox,
// committing a session) run here instead of on a listener's I/O thread, which must never
// block. A request is one routine; whoever posts it captures what the routine needs
// (the network frame keeps the session alive inside the capture).

#include <atomic>
#include <functional>

#include "core/thread_pool.h"

namespace fm {

struct _tagIOSYNCRequest {
  // Runs on a pool worker; `stop` turns true when the server is stopping.
  std::function<void(const std::atomic<bool>& stop)> routine;
};

class CIOASYNCThreadProc : public CThreadProc<_tagIOSYNCRequest*> {
 public:
  void Serve(_tagIOSYNCRequest* request, const std::atomic<bool>& stop) override {
    if (request->routine) request->routine(stop);
  }
  void Release(_tagIOSYNCRequest* request) override { delete request; }
};

using CAsyncPool = CThreadPool<CIOASYNCThreadProc, _tagIOSYNCRequest*>;

inline constexpr int kAsyncPoolMin = 5;
inline constexpr int kAsyncPoolMax = 64;

}  // namespace fm
