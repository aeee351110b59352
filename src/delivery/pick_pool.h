#pragma once
// The delivery workers: claimed queue files wait here, local-only messages ahead of the
// rest, until a worker runs their processing.

#include <atomic>

#include "core/thread_pool.h"
#include "delivery/pick_request.h"

namespace fm {

class CPickThreadProc : public CThreadProc<PickRequest*> {
 public:
  // Runs the request's processing. An exception is journalled with the step it reached
  // ("smtphelper exception at %d!"); the file it leaves claimed goes back to the queue at
  // the next start.
  void Serve(PickRequest* request, const std::atomic<bool>& stop) override;
  void Release(PickRequest* request) override { delete request; }
};

using CPickPool = COrderedPool<CPickThreadProc, PickRequest*>;

// The pool size for "smtpsend/minthreads": never below 256, so slow remote deliveries
// cannot hold up the local ones for long.
int PickPoolSize(int min_threads);

}  // namespace fm
