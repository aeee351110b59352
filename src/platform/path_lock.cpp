#include "platform/path_lock.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace fm::platform {
namespace {

struct Slot {
  bool held = false;
  int users = 0;  // the holder and every thread waiting for it
  std::condition_variable free;
};

std::mutex g_lock;
// Only paths held or waited for right now: mailbox folders come and go by the thousand.
std::map<std::string, std::unique_ptr<Slot>, std::less<>> g_slots;

}  // namespace

PathLock::PathLock(std::string path) : path_(std::move(path)) {
  std::unique_lock lock(g_lock);
  std::unique_ptr<Slot>& slot = g_slots[path_];
  if (!slot) slot = std::make_unique<Slot>();
  Slot& state = *slot;
  ++state.users;
  state.free.wait(lock, [&] { return !state.held; });
  state.held = true;
}

PathLock::~PathLock() {
  std::lock_guard lock(g_lock);
  auto found = g_slots.find(path_);
  Slot& state = *found->second;
  state.held = false;
  if (--state.users == 0) {
    g_slots.erase(found);
  } else {
    state.free.notify_one();
  }
}

}  // namespace fm::platform
