#pragma once
// The hourly clean-up of pending list subscriptions nobody confirmed: one thread that
// sleeps on a condition variable between runs and wakes at once when stopped.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fm {

class CSvrContext;

class CListPendingSweep {
 public:
  explicit CListPendingSweep(CSvrContext& root);
  ~CListPendingSweep();  // stops and joins the thread

  CListPendingSweep(const CListPendingSweep&) = delete;
  CListPendingSweep& operator=(const CListPendingSweep&) = delete;

 private:
  void Run();

  CSvrContext& root_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fm
