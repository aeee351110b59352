#include "delivery/list_pending_sweep.h"

#include <chrono>

#include "core/config.h"
#include "core/svr_context.h"
#include "delivery/mailing_list.h"

namespace fm {
namespace {

// Pending subscriptions are looked at once an hour; the first look is an hour after start.
constexpr std::chrono::seconds kInterval{3600};

}  // namespace

CListPendingSweep::CListPendingSweep(CSvrContext& root) : root_(root), thread_([this] { Run(); }) {}

CListPendingSweep::~CListPendingSweep() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CListPendingSweep::Run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kInterval, [this] { return stop_; })) {
    lock.unlock();
    if (root_.Config().GetInt("listd/enabled") > 0) CMailingList(root_).CleanPending();
    lock.lock();
  }
}

}  // namespace fm
