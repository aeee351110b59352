/*
 * Runs delivery work on pool threads, catching every exception so a failing message leaves its
 * worker running.
 */
#include "delivery/pick_pool.h"

#include <algorithm>
#include <string>

#include "core/event_log.h"
#include "core/svr_context.h"

namespace fm {

void CPickThreadProc::Serve(PickRequest* request, const std::atomic<bool>& /*stop*/) {
  try {
    if (request->process) request->process(*request);
  } catch (...) {
    // Without a server context the exception is dropped without any journal entry.
    if (request->root != nullptr)
      request->root->EventLog().SystemError(0, "smtphelper exception at " + std::to_string(request->step) + "!");
  }
}

int PickPoolSize(int min_threads) { return std::max(min_threads, 256); }

}  // namespace fm
