#pragma once
// The process-wide table of folder collections: one CMailCollection per folder path, shared
// by every session and delivery that opens the folder. A collection stays cached while
// referenced and for a while after its last user left (longer for big folders, which cost
// more to load again); a refresh thread drops idle ones every 20 s, and more than
// kMaxCollections cached drops an unreferenced one at once when it is released.
//
// PreCount loads a folder in the background (the pre-count pool), so a login can return
// before a large Inbox is listed.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/safe_lock.h"
#include "core/text_util.h"

namespace fm {

class CMailCollection;
class CMailStore;
class CMailCollectionCache;
class CPreCountThreadProc;
struct PreCountData;
template <class Proc, class Request>
class CThreadPool;

// A reference to a cached collection, handed back to the cache when destroyed.
class MailCollectionRef {
 public:
  MailCollectionRef() = default;
  MailCollectionRef(CMailCollectionCache* cache, CMailCollection* collection)
      : cache_(cache), collection_(collection) {}
  MailCollectionRef(MailCollectionRef&& other) noexcept;
  MailCollectionRef& operator=(MailCollectionRef&& other) noexcept;
  ~MailCollectionRef() { Reset(); }

  CMailCollection* get() const { return collection_; }
  CMailCollection* operator->() const { return collection_; }
  CMailCollection& operator*() const { return *collection_; }
  explicit operator bool() const { return collection_ != nullptr; }
  void Reset();

 private:
  CMailCollectionCache* cache_ = nullptr;
  CMailCollection* collection_ = nullptr;
};

class CMailCollectionCache {
 public:
  static constexpr std::size_t kMaxCollections = 1100;
  static constexpr std::size_t kCrowded = 1000;
  static constexpr std::chrono::seconds kDefaultRefreshInterval{20};

  // Runs `autoclean` (may be empty) with the folder-clearing command text when a folder
  // with "autoclean.txt" is first opened and "storage/autocleanmbx" is positive.
  CMailCollectionCache(CMailStore& store, std::function<void(const std::string&)> autoclean = {},
                       std::chrono::milliseconds refresh_interval = kDefaultRefreshInterval);
  // Stops the refresh thread and the pre-count pool, then destroys every collection (which
  // writes their indexes). No reference may be alive.
  ~CMailCollectionCache();

  CMailCollectionCache(const CMailCollectionCache&) = delete;
  CMailCollectionCache& operator=(const CMailCollectionCache&) = delete;

  // The collection of `folder` (compared without regard to ASCII case), created when new.
  MailCollectionRef Get(const std::string& folder);
  // Loads `folder` in the background with get_Count(sort).
  void PreCount(const std::string& folder, std::string_view sort);

  // Makes a cached collection of `folder` forget what it loaded, for a folder that was
  // renamed or removed: a folder made later under the same name must not show the old
  // messages to whoever still holds the collection.
  void Unload(const std::string& folder);

  std::size_t CachedCount() const;
  // One refresh pass now (the thread runs one every interval).
  void Refresh();

  // How long an unreferenced collection of `messages` messages may stay cached after its
  // last release. Big folders stay longer since they cost more to list again; when the
  // cache is crowded (more than kCrowded) everything goes sooner, empty folders at once.
  static std::chrono::seconds IdleLimit(std::size_t messages, bool crowded);

 private:
  friend class MailCollectionRef;
  friend class CPreCountThreadProc;
  using PreCountPool = CThreadPool<CPreCountThreadProc, PreCountData*>;

  // The collection of `folder` with one more reference, created when new; the caller owns
  // that reference. Runs the autoclean command for a folder created here.
  CMailCollection* Acquire(const std::string& folder);
  void Release(CMailCollection* collection);
  void RunAutoclean(const std::string& folder) const;
  void RefreshLoop(std::chrono::milliseconds interval);

  CMailStore& store_;
  const std::function<void(const std::string&)> autoclean_;

  // Guards collections_ and every collection's reference count and release time.
  mutable CCriticalSection lock_;
  std::unordered_map<std::string, std::unique_ptr<CMailCollection>, CaseInsensitiveHash, CaseInsensitiveEqual>
      collections_;

  std::unique_ptr<PreCountPool> pool_;

  std::mutex refresh_mutex_;
  std::condition_variable refresh_wake_;
  bool stop_ = false;           // under refresh_mutex_
  std::thread refresh_thread_;  // started once everything above is ready
};

}  // namespace fm
