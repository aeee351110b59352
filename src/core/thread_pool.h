#pragma once
// The worker pool behind every service that hands work to threads (delivery, the
// connection services). A caller posts a request; the pool queues it and one worker
// serves it and then releases it. The pool keeps at least the minimum number of workers,
// grows one worker at a time up to the maximum while requests find no idle worker, and
// lets a worker above the minimum go after it has been idle for the idle timeout.
//
// Idle workers sleep each on a flag of its own (no polling): an idle pool costs no CPU, and
// Post hands a request straight to the worker that went idle last (its stack and caches
// are the warmest) with one wake-up call; the woken worker starts on it without taking the
// pool's lock, so posting and serving do not queue for that lock.
//
// Ownership: a posted request belongs to the pool. It is either served and then released
// by a worker, or released by ClearQueue (and so by the destructor). A request still
// queued after Stop stays queued until ClearQueue or the destructor.
//
// Threads: Post, ClearQueue, the setters and the counters may be called from any thread,
// workers included. Start, Stop and the destructor are for the owner's thread; Stop and
// the destructor must never be called from a worker (they wait for every worker to end).

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/wake_flag.h"

namespace fm {

// What a worker does with a request. Each worker default-constructs one Proc on its own
// stack and keeps it for its lifetime, so a Proc may hold per-thread state (buffers,
// connections) without locks. ClearQueue uses a Proc of its own to release requests.
template <class Request>
class CThreadProc {
 public:
  virtual ~CThreadProc() = default;
  // Does the work. `stop` turns true when the pool is stopping; long work should check it
  // and give up early. The request is still the worker's after Serve returns or throws.
  virtual void Serve(Request request, const std::atomic<bool>& stop) = 0;
  // Frees the request record and everything it points to. Called exactly once per
  // request: after Serve, or instead of it for a request cleared from the queue.
  virtual void Release(Request request) = 0;
};

// The worker stack in bytes for SetStackKilobytes(kilobytes): 1 to 1023 kB is taken, but
// never below 128 kB; anything else means the system default (0).
std::size_t WorkerStackBytes(int kilobytes);

// Starts `body` on a new joinable thread with `stack_bytes` of stack (0: the system
// default). An exception escaping `body` ends only that thread. Returns false (and runs
// nothing) when the thread cannot be created.
bool StartWorkerThread(std::size_t stack_bytes, std::function<void()> body, pthread_t& thread);

template <class Proc, class Request>
class CThreadPool {
  static_assert(std::is_base_of_v<CThreadProc<Request>, Proc>, "Proc must derive from CThreadProc<Request>");
  static_assert(std::is_default_constructible_v<Proc>, "each worker default-constructs its Proc");

 public:
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{15000};
  static constexpr int kDefaultMinWorkers = 5;
  static constexpr int kDefaultMaxWorkers = 10;

  CThreadPool() = default;
  // Releases every queued request, then stops. A derived pool that overrides Push or Pop
  // must call ClearQueue and Stop in its own destructor: by the time this one runs, the
  // derived part is gone while workers may still be calling Pop.
  virtual ~CThreadPool() {
    ClearQueue();
    Stop();
  }

  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // How long a worker above the minimum may stay without a request before it ends.
  void SetIdleTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(lock_);
    idle_timeout_ = timeout;
  }
  // Stack size of workers started from now on; see WorkerStackBytes.
  void SetStackKilobytes(int kilobytes) {
    std::lock_guard lock(lock_);
    stack_bytes_ = WorkerStackBytes(kilobytes);
  }

  // Takes `min` and `max` when 0 < min <= max, else 5 and 10, and clears the stop flag so
  // a stopped pool can be started again. Returns the minimum now in force. On a running
  // pool, a new limit reaches an idle worker the next time it wakes.
  virtual int SetLimits(int min, int max) {
    std::lock_guard lock(lock_);
    if (min <= 0 || max < min) {
      min = kDefaultMinWorkers;
      max = kDefaultMaxWorkers;
    }
    min_ = min;
    max_ = max;
    stop_ = false;
    return min;
  }

  // SetLimits, then starts workers until there are `min`. Returns 1, or 0 when a thread
  // could not be created (the workers that did start keep running).
  virtual int Start(int min, int max) {
    SetLimits(min, max);
    std::list<pthread_t> finished;
    int result = 1;
    {
      std::lock_guard lock(lock_);
      while (workers_ < min_) {
        if (!StartWorker()) {
          result = 0;
          break;
        }
      }
      finished.swap(finished_);
    }
    Join(finished);
    return result;
  }

  // Queues `request` (the pool owns it from here), grows the pool if no worker is idle,
  // and hands the request to an idle worker if there is one.
  virtual void Post(Request request) {
    ++posted_;
    std::list<pthread_t> finished;
    IdleSlot* slot = nullptr;
    {
      std::lock_guard lock(lock_);
      if (!idle_slots_.empty()) {
        // A worker is idle only while the queue is empty, so the request skips nothing.
        slot = idle_slots_.back();
        idle_slots_.pop_back();
        --idle_;
        slot->request = request;
        slot->handed = true;
        slot->woken.Mark();
      } else {
        Push(request);
        Grow();
      }
      finished.swap(finished_);
    }
    if (slot) slot->woken.Wake();
    Join(finished);
  }

  // Releases every queued request (one Release each) and empties the queue.
  virtual void ClearQueue() {
    Proc proc;
    std::lock_guard lock(lock_);
    Request request{};
    while (Pop(request)) ReleaseQuietly(proc, request);
  }

  // Sets the stop flag, wakes every worker and waits until all have ended. A worker
  // finishes the request it is serving; queued requests stay queued.
  void Stop() {
    std::list<pthread_t> finished;
    {
      std::unique_lock lock(lock_);
      stop_ = true;
      for (IdleSlot* slot : idle_slots_) {
        slot->woken.Mark();
        slot->woken.Wake();
      }
      idle_ -= static_cast<int>(idle_slots_.size());
      idle_slots_.clear();
      ended_.wait(lock, [this] { return running_.empty(); });
      finished.swap(finished_);
    }
    Join(finished);
  }

  // Requests posted and not yet taken by a worker.
  std::size_t QueuedCount() {
    std::lock_guard lock(lock_);
    return queue_.size();
  }
  int WorkerCount() const { return workers_.load(); }
  int IdleCount() const { return idle_.load(); }
  long long PostedCount() const { return posted_.load(); }
  long long ServedCount() const { return served_.load(); }
  int MinWorkers() const { return min_.load(); }
  int MaxWorkers() const { return max_.load(); }

 protected:
  // The queue hooks. Both are called with the pool's lock held, so an override only
  // orders `queue_` and must not call back into the pool.
  // Takes the next request to serve; false when the queue is empty.
  virtual bool Pop(Request& out) {
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
  }
  // Adds a posted request; this one appends, so requests are served oldest first.
  virtual void Push(Request request) { queue_.push_back(request); }

  std::deque<Request> queue_;

 private:
  using Clock = std::chrono::steady_clock;

  // An idle worker's place in idle_slots_, on its own stack. Whoever takes it off the list
  // (Post with a request, Stop without) marks the flag under the lock.
  struct IdleSlot {
    platform::WakeFlag woken;
    Request request{};
    bool handed = false;
  };

  // Lock held. One more worker unless an idle worker can take the new request, the pool
  // is full, or it is stopping. A pool below its minimum grows only when every worker is
  // busy too: a thread is made for work that waits, never for a request an idle worker
  // takes at once, so a pool that is started small keeps the threads its load needed.
  // A thread that cannot be created leaves the request to the workers there are.
  void Grow() {
    if (stop_) return;
    if (idle_ > 0) return;
    if (workers_ >= max_) return;
    StartWorker();
  }

  // Lock held. The worker finds its own list entry through `self`; it cannot look before
  // the handle is stored there, since it needs the lock to do anything.
  bool StartWorker() {
    running_.emplace_back();
    auto self = std::prev(running_.end());
    if (!StartWorkerThread(stack_bytes_, [this, self] { RunWorker(self); }, *self)) {
      running_.erase(self);
      return false;
    }
    ++workers_;
    return true;
  }

  void RunWorker(std::list<pthread_t>::iterator self) {
    bool counted_out = false;
    try {
      Proc proc;
      Work(proc, counted_out);
    } catch (...) {
      // Only Proc's constructor or a failed lock can get here; the worker just ends.
    }
    std::lock_guard lock(lock_);
    if (!counted_out) --workers_;
    // From here on the pool may be destroyed as soon as the lock is released: Stop only
    // waits for this list to empty and then joins the thread, so touch nothing after.
    finished_.splice(finished_.end(), running_, self);
    ended_.notify_all();
  }

  // Returns off the idle list. Each decision to leave is taken and acted on under one hold
  // of the lock, so two idle workers cannot both leave past the minimum and no Post hands
  // a request to a worker that is on its way out.
  void Work(Proc& proc, bool& counted_out) {
    Clock::time_point last_served = Clock::now();
    IdleSlot slot;
    std::unique_lock lock(lock_);
    while (!stop_) {
      Request request{};
      if (Pop(request)) {
        lock.unlock();
        Serve(proc, request, last_served);
        lock.lock();
        if (workers_ > max_) break;
        continue;
      }
      const bool above_min = workers_ > min_;
      if (above_min && Clock::now() - last_served > idle_timeout_) break;
      slot.woken.Reset();
      slot.handed = false;
      idle_slots_.push_back(&slot);
      ++idle_;
      lock.unlock();
      // Only a worker that may time out needs a deadline; the rest sleep until needed.
      bool woken = true;
      if (above_min) {
        woken = slot.woken.WaitUntil(last_served + idle_timeout_);
      } else {
        slot.woken.Wait();
      }
      lock.lock();
      if (!woken && !slot.woken.IsSet()) {
        // Timed out, still listed: off the list, and the loop's time check lets it go.
        idle_slots_.erase(std::find(idle_slots_.begin(), idle_slots_.end(), &slot));
        --idle_;
        continue;
      }
      if (!slot.handed) continue;  // stopping
      lock.unlock();
      Serve(proc, slot.request, last_served);
      lock.lock();
      if (workers_ > max_) break;
    }
    // Counted out under the hold of the lock that decided to leave: a worker that let go
    // of the lock first would let the others decide on a count that still includes it,
    // and too many could leave the pool below its minimum.
    --workers_;
    counted_out = true;
  }

  void Serve(Proc& proc, Request request, Clock::time_point& last_served) {
    ServeQuietly(proc, request);
    ReleaseQuietly(proc, request);
    ++served_;
    last_served = Clock::now();
  }

  void ServeQuietly(Proc& proc, Request request) {
    try {
      proc.Serve(request, stop_);
    } catch (...) {
      // A failing request must not take the worker with it.
    }
  }
  void ReleaseQuietly(Proc& proc, Request request) {
    try {
      proc.Release(request);
    } catch (...) {
    }
  }

  static void Join(std::list<pthread_t>& threads) {
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    threads.clear();
  }

  // Guards the queue, the thread lists, the idle list and the settings; the counters are
  // atomics so they can be read without it, but are changed only under it.
  std::mutex lock_;
  std::condition_variable ended_;  // a worker has left running_
  std::chrono::milliseconds idle_timeout_{kDefaultIdleTimeout};
  std::size_t stack_bytes_ = 0;
  std::list<pthread_t> running_;   // one entry per live worker
  std::list<pthread_t> finished_;  // workers that have ended but are not joined yet
  std::vector<IdleSlot*> idle_slots_;  // idle workers, the one idle longest first
  std::atomic<bool> stop_{false};
  std::atomic<int> min_{3};
  std::atomic<int> max_{10};
  std::atomic<int> workers_{0};
  std::atomic<int> idle_{0};
  std::atomic<long long> posted_{0};
  std::atomic<long long> served_{0};
};

// A pool whose queue is ordered by the request's `priority` member, smaller first; a new
// request goes after every queued one of equal or smaller number, so equals keep the
// order they were posted in.
template <class Proc, class Request>
class COrderedPool : public CThreadPool<Proc, Request> {
 public:
  ~COrderedPool() override {
    this->ClearQueue();
    this->Stop();
  }

 protected:
  void Push(Request request) override {
    auto& queue = this->queue_;
    auto at = std::upper_bound(queue.begin(), queue.end(), request,
                               [](const Request& a, const Request& b) { return a->priority < b->priority; });
    queue.insert(at, request);
  }
};

}  // namespace fm
