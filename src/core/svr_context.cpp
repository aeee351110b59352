#include "core/svr_context.h"

#include <cstdlib>

namespace fm {

namespace {

std::chrono::milliseconds JournalFlushInterval() {
  const char* value = std::getenv("FERRYMAIL_JOURNAL_FLUSH_MS");
  if (value == nullptr) return kJournalFlushInterval;
  long long ms = std::atoll(value);
  return ms > 0 ? std::chrono::milliseconds(ms) : kJournalFlushInterval;
}

}  // namespace

CSvrContext::CSvrContext(std::string program_folder)
    : start_time_(std::chrono::system_clock::now()),
      config_(std::make_unique<CConfig>(std::move(program_folder))),
      event_log_(std::make_unique<CEventLog>(*config_, JournalFlushInterval())),
      async_pool_(std::make_unique<CAsyncPool>()) {
  async_pool_->Start(kAsyncPoolMin, kAsyncPoolMax);
  // Applied last, once every member exists: the reloaded journals are cut to size here.
  event_log_->SetMaxItems(config_->GetInt("log/maxitems"));
  // An operator who switched recording off in config.txt expects it off after a restart.
  event_log_->SetEnabled(config_->GetInt("log/enabled") > 0);
}

CSvrContext::~CSvrContext() {
  // Managers may use the pools and the log writer while they stop: they go first,
  // newest first.
  while (!owned_.empty()) owned_.pop_back();
  async_pool_.reset();
}

}  // namespace fm
