#pragma once
// Group commit with one wake-up per waiter. Threads that need the same slow step (a folder
// sync, publishing appends) queue their items; one of them, the leader, runs the step for
// everything queued at that moment, its own item included, while the others sleep. When
// the step is done the leader wakes each member of its group on that member's own flag and
// hands the lead to the oldest thread that queued meanwhile.
//
// A condition variable with notify_all would wake every sleeper, including those that
// queued too late for the group, and all of them would then fight for the mutex before
// most went back to sleep: several futex calls and context switches per waiter. Here a
// member is woken once, when its item is done, and returns without taking the lock again.
//
// Thread-safety: every call holds the caller's mutex on entry (see Commit); the flags need
// no lock.

#include <mutex>
#include <vector>

#include "platform/wake_flag.h"

namespace fm::platform {

template <class Item>
class GroupCommit {
 public:
  // Queues `item` and returns once a group holding it has been through `run`, called as
  // run(std::vector<Item*>&) without the lock by whichever thread leads that group. `run`
  // leaves each item's outcome in the item and must not throw. `lock` is held on entry and
  // released on return. The leader calls `after()` with the lock held once its group is
  // done and the next leader, if any, chosen; when Idle() is then true nothing refers to
  // this object any more, and `after` may destroy it.
  template <class Run, class After>
  void Commit(std::unique_lock<std::mutex>& lock, Item& item, Run&& run, After&& after) {
    Entry mine(item);
    queued_.push_back(&mine);
    if (running_) {
      lock.unlock();
      mine.woken.Wait();
      if (!mine.lead) return;  // a group holding it has run
      lock.lock();
    }
    running_ = true;
    std::vector<Entry*> group;
    group.swap(queued_);
    std::vector<Item*> items;
    items.reserve(group.size());
    for (Entry* entry : group) items.push_back(entry->item);
    lock.unlock();
    run(items);
    lock.lock();
    Entry* next = nullptr;
    if (queued_.empty()) {
      running_ = false;
    } else {
      next = queued_.front();
      next->lead = true;  // running_ stays true: the lead passes straight on
    }
    after();
    lock.unlock();
    // From here on only the entries are touched: each lives on its sleeping owner's stack.
    if (next) next->woken.Set();
    for (Entry* entry : group)
      if (entry != &mine) entry->woken.Set();
  }

  bool Idle() const { return !running_ && queued_.empty(); }

 private:
  struct Entry {
    explicit Entry(Item& owned) : item(&owned) {}
    Item* item;
    bool lead = false;  // written under the lock before the owner's flag is set
    WakeFlag woken;
  };

  std::vector<Entry*> queued_;
  bool running_ = false;
};

}  // namespace fm::platform
