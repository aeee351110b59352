/*
 * Runs the storage-report check on a thread of its own. The constructor starts Run, which wakes
 * every interval and, when the schedule is due, writes the report and cleans lock files. The
 * destructor sets stop_ under the mutex, wakes the thread and joins it.
 */
#include "store/storage_statistics.h"

namespace fm {

CStorageStatistics::CStorageStatistics(CStore store)
    : CStorageStatistics(store, CStorageStatSchedule(store.ProgramFolder()), kCheckInterval) {}

CStorageStatistics::CStorageStatistics(CStore store, CStorageStatSchedule schedule,
                                       std::chrono::milliseconds check_interval)
    : store_(std::move(store)), schedule_(std::move(schedule)), thread_(&CStorageStatistics::Run, this, check_interval) {}

CStorageStatistics::~CStorageStatistics() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CStorageStatistics::Run(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  // The wait returns true only once stop_ is set. A timeout runs one check with the mutex
  // released, so the destructor never waits for a report to finish.
  while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
    lock.unlock();
    try {
      if (schedule_.Due()) {
        WriteStorageStat(store_);
        CleanLockFiles(store_.ProgramFolder());
      }
    } catch (...) {
      // A damaged store must not end the thread; the next due time tries again.
    }
    lock.lock();
  }
}

}  // namespace fm
