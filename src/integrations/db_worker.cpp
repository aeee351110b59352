#include "integrations/db_worker.h"

#include "integrations/background_thread.h"

#include <algorithm>
#include <vector>

namespace fm {

CDbWorker::CDbWorker(std::function<std::string()> connection_string, std::function<void(const std::string&)> report,
                     Options options)
    : connection_string_(std::move(connection_string)), report_(std::move(report)), options_(options) {
  thread_ = std::thread([this] { Run(); });
}

CDbWorker::~CDbWorker() {
  {
    // Mail has stopped by now, so the idle-class worker gets the processor: what a burst
    // left queued is given a short while to land instead of being lost with the process.
    // A database that cannot be reached is not waited for.
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, options_.drain_at_stop, [this] { return !reachable_ || (queue_.empty() && !busy_); });
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CDbWorker::Push(DbStatement statement) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() + in_hand_ >= options_.capacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(statement));
  }
  changed_.notify_all();
}

size_t CDbWorker::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + in_hand_;
}

bool CDbWorker::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void CDbWorker::Run() {
  if (options_.idle_class) LowerThreadPriority();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    if (options_.yield_to_busy_machine) {
      gate_.Wait(lock, changed_, [this] { return stopping_ || queue_.size() + in_hand_ >= options_.capacity / 2; });
    }
    if (!EnsureConnection(lock)) continue;
    // A connection that opens but breaks under every statement is given the same pause as
    // one that does not open.
    const bool batched = run_singly_ == 0 && queue_.size() > 1 && ExecuteBatch(lock);
    if (!batched) {
      if (run_singly_ > 0) --run_singly_;
      if (connection_ && !ExecuteFront(lock))
        changed_.wait_for(lock, options_.reconnect_delay, [this] { return stop_; });
    }
    if (dropped_ > 0 && queue_.size() + in_hand_ < options_.capacity) {
      std::string line = "dbconnector queue full: " + std::to_string(dropped_) + " statements dropped";
      dropped_ = 0;
      lock.unlock();
      report_(line);
      lock.lock();
    }
    changed_.notify_all();
  }
}

// Opens the connection when none is open or the setting changed; on failure waits
// `reconnect_delay` (or until stopped) and reports false so the caller loops.
bool CDbWorker::EnsureConnection(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::string wanted = connection_string_();
  bool ok = connection_ && wanted == opened_with_;
  if (!ok) {
    connection_.reset();
    try {
      connection_ = std::make_unique<platform::OdbcConnection>(wanted, options_.timeout_seconds);
      opened_with_ = wanted;
      ok = true;
    } catch (const platform::OdbcError&) {
    }
  }
  lock.lock();
  reachable_ = ok;
  if (!ok) {
    changed_.notify_all();
    changed_.wait_for(lock, options_.reconnect_delay, [this] { return stop_; });
  }
  return ok;
}

bool CDbWorker::ExecuteBatch(std::unique_lock<std::mutex>& lock) {
  constexpr size_t kBatch = 200;
  // The batch is moved out of the queue and back only if it failed: the lock is held for
  // moves, never for copies or frees, since Push waits on it from the mail threads.
  const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(kBatch, queue_.size()));
  std::vector<DbStatement> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
  queue_.erase(queue_.begin(), end);
  in_hand_ = batch.size();
  busy_ = true;
  lock.unlock();
  bool done = false;
  bool connection_lost = false;
  try {
    connection_->SetAutoCommit(false);
    for (const DbStatement& statement : batch) ExecuteDbStatement(*connection_, statement);
    connection_->Commit();
    connection_->SetAutoCommit(true);
    done = true;
  } catch (const platform::OdbcError& e) {
    connection_lost = e.State().starts_with("08");
    if (!connection_lost) {
      try {
        connection_->Rollback();
        connection_->SetAutoCommit(true);
      } catch (const platform::OdbcError&) {
        connection_lost = true;
      }
    }
  }
  if (connection_lost) connection_.reset();
  if (done) batch.clear();  // freed before the lock is taken
  lock.lock();
  busy_ = false;
  in_hand_ = 0;
  if (!done) {
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    if (!connection_lost) run_singly_ = batch.size();
  }
  return done;
}

bool CDbWorker::ExecuteFront(std::unique_lock<std::mutex>& lock) {
  // The statement stays at the head of the queue while it runs, so nothing is lost when the
  // connection breaks under it; it leaves only once done or given up.
  DbStatement statement = queue_.front();
  busy_ = true;
  lock.unlock();
  bool done = false;
  bool connection_lost = false;
  for (int attempt = 0; attempt < options_.attempts && !done && !connection_lost; ++attempt) {
    try {
      ExecuteDbStatement(*connection_, statement);
      done = true;
    } catch (const platform::OdbcError& e) {
      // Class 08 is a connection fault: the statement waits for the next connection
      // instead of using up its attempts.
      connection_lost = e.State().starts_with("08");
    }
  }
  if (connection_lost) connection_.reset();
  lock.lock();
  busy_ = false;
  if (!connection_lost) queue_.pop_front();
  return !connection_lost;
}

}  // namespace fm
