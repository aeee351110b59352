#pragma once
// The storage-statistics worker: one thread that, once a minute, writes the storage
// report when its schedule says it is due and deletes expired lock marker files. It sleeps
// on a condition variable in between, so an idle server stays idle.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/storage_stat.h"
#include "store/store.h"

namespace fm {

class CStorageStatistics {
 public:
  static constexpr std::chrono::seconds kCheckInterval{60};

  // Starts the thread. The schedule starts from storage_stat.log.
  explicit CStorageStatistics(CStore store);
  // With a schedule and interval of the caller's (tests).
  CStorageStatistics(CStore store, CStorageStatSchedule schedule, std::chrono::milliseconds check_interval);
  ~CStorageStatistics();

  CStorageStatistics(const CStorageStatistics&) = delete;
  CStorageStatistics& operator=(const CStorageStatistics&) = delete;

 private:
  void Run(std::chrono::milliseconds interval);

  CStore store_;
  CStorageStatSchedule schedule_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fm
