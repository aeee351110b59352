#pragma once
// The one background worker of the event hooks: a first-in first-out queue of finished
// statements executed in order over one shared connection. While the database cannot be
// reached the statements wait (the connection is tried again every `reconnect_delay`);
// a statement the database refuses is tried up to five times in all and then dropped.
// The queue is bounded: past `capacity` new statements are counted and dropped, and the
// count goes to the error log once the queue has room again, so a long outage costs
// bounded memory and never stalls mail.
//
// Thread-safety: Push from any thread; only the worker thread touches the connection.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "integrations/busy_machine_gate.h"
#include "integrations/db_statement.h"

namespace fm {

class CDbWorker {
 public:
  struct Options {
    std::chrono::milliseconds reconnect_delay{10000};
    int attempts = 5;
    size_t capacity = 100000;
    int timeout_seconds = 10;  // login and statement time-out: a hanging database is left
    // Whether the worker only takes processor time nothing else wants (see
    // background_thread.h); off where a caller waits for the worker, as a command-line tool does.
    bool idle_class = true;
    // Whether the database is handed statements only while the machine has processor time
    // to spare (busy_machine_gate.h); for the server's own worker.
    bool yield_to_busy_machine = false;
    // How long a stop waits for the statements still queued while the database answers.
    std::chrono::milliseconds drain_at_stop{5000};
  };
  // `connection_string` is read before every statement, so a change takes effect at the
  // next one; `report` receives the error-log lines.
  CDbWorker(std::function<std::string()> connection_string, std::function<void(const std::string&)> report,
            Options options);
  ~CDbWorker();
  CDbWorker(const CDbWorker&) = delete;
  CDbWorker& operator=(const CDbWorker&) = delete;

  void Push(DbStatement statement);
  // Statements waiting, the one running included.
  size_t Pending() const;
  // Blocks until the queue is empty or `timeout` passed; true when empty.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  void Run();
  bool EnsureConnection(std::unique_lock<std::mutex>& lock);
  // Runs the statement at the head of the queue; false when the connection broke under it.
  bool ExecuteFront(std::unique_lock<std::mutex>& lock);
  // Runs the statements at the head of the queue in one transaction (one commit instead of
  // one per statement); true when all ran and left the queue. When one fails nothing is
  // kept, and those statements then run one at a time with their own attempts.
  bool ExecuteBatch(std::unique_lock<std::mutex>& lock);

  std::function<std::string()> connection_string_;
  std::function<void(const std::string&)> report_;
  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<DbStatement> queue_;
  size_t dropped_ = 0;
  size_t run_singly_ = 0;  // statements left of a batch that failed
  size_t in_hand_ = 0;     // statements of the batch running, out of the queue meanwhile
  bool busy_ = false;
  bool reachable_ = true;  // false from a failed connection attempt until the next success
  bool stopping_ = false;  // a stop waits for the queue: nothing holds it back any longer
  bool stop_ = false;
  CBusyMachineGate gate_;                                  // worker thread only
  std::unique_ptr<platform::OdbcConnection> connection_;  // worker thread only
  std::string opened_with_;
  std::thread thread_;
};

}  // namespace fm
