// The SQL event hooks of ferrymail-admin: the domain and account commands write the store
// themselves, so they raise the events the server would raise for the same change. The
// tool ends soon after, so it waits for its few events to reach the database.

#include <chrono>

#include "app/admin_context.h"

namespace fm::admin {

namespace {

constexpr std::chrono::seconds kEventWait{15};

}  // namespace

IServiceEvents& AdminContext::Events() {
  if (!events_) {
    log_ = std::make_unique<CEventLog>(Config());
    CDbWorker::Options options;
    options.idle_class = false;  // the tool waits for it before it ends
    events_ = std::make_unique<CDBConnector>(Config(), *log_, DbUserLookup{}, options);
  }
  return *events_;
}

std::size_t AdminContext::FlushEvents() {
  if (!events_) return 0;
  events_->Worker().WaitIdle(kEventWait);
  return events_->Worker().Pending();
}

}  // namespace fm::admin
