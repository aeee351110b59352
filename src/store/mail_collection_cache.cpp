#include "store/mail_collection_cache.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <utility>

#include "core/config.h"
#include "core/thread_pool.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"

namespace fm {

namespace {

// Pre-counting is a head start for logins, not a service of its own: a few workers keep a
// burst of logins from queueing behind one large Inbox, and more than ten would only
// compete with the sessions for the disk.
constexpr int kPreCountMinWorkers = 3;
constexpr int kPreCountMaxWorkers = 10;
constexpr std::chrono::milliseconds kPreCountIdleTimeout{15000};
// Sort texts are short ("sort=imap4;order=ascent"); a longer one is cut here as it always
// was, so an odd client text cannot grow the queue's records.
constexpr std::size_t kMaxPreCountSort = 39;

// An operator's "autoclean.txt" holds a line or two; anything past this is not read.
constexpr std::size_t kMaxAutocleanBytes = 250;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The "day" value of an autoclean file: the first line whose key, before ":" or "=", is
// "day" (any case), trimmed. Empty when there is none.
std::string AutocleanDay(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t separator = line.find_first_of(":=");
    if (separator == std::string_view::npos) continue;
    if (!EqualsIgnoreCase(TrimView(line.substr(0, separator), " \t\r"), "day")) continue;
    return std::string(TrimView(line.substr(separator + 1), " \t\r"));
  }
  return {};
}

}  // namespace

struct PreCountData {
  CMailCollectionCache* cache;
  CMailCollection* collection;  // holds one reference, returned by Release
  std::string sort;
};

class CPreCountThreadProc : public CThreadProc<PreCountData*> {
 public:
  void Serve(PreCountData* data, const std::atomic<bool>& stop) override {
    if (!stop) data->collection->get_Count(data->sort);
  }
  void Release(PreCountData* data) override {
    data->cache->Release(data->collection);
    delete data;
  }
};

MailCollectionRef::MailCollectionRef(MailCollectionRef&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), collection_(std::exchange(other.collection_, nullptr)) {}

MailCollectionRef& MailCollectionRef::operator=(MailCollectionRef&& other) noexcept {
  if (this != &other) {
    Reset();
    cache_ = std::exchange(other.cache_, nullptr);
    collection_ = std::exchange(other.collection_, nullptr);
  }
  return *this;
}

void MailCollectionRef::Reset() {
  if (cache_ != nullptr && collection_ != nullptr) cache_->Release(collection_);
  cache_ = nullptr;
  collection_ = nullptr;
}

CMailCollectionCache::CMailCollectionCache(CMailStore& store,
                                           std::function<void(const std::string&)> autoclean,
                                           std::chrono::milliseconds refresh_interval)
    : store_(store), autoclean_(std::move(autoclean)), pool_(std::make_unique<PreCountPool>()) {
  pool_->SetIdleTimeout(kPreCountIdleTimeout);
  pool_->Start(kPreCountMinWorkers, kPreCountMaxWorkers);
  refresh_thread_ = std::thread(&CMailCollectionCache::RefreshLoop, this, refresh_interval);
}

CMailCollectionCache::~CMailCollectionCache() {
  // The pool first: a queued job released unserved hands its reference back here, and a
  // running one may still be loading its folder.
  pool_.reset();
  {
    std::lock_guard lock(refresh_mutex_);
    stop_ = true;
  }
  refresh_wake_.notify_all();
  refresh_thread_.join();
  CSafeCSLocker locker(lock_, true, "MailCollectionCache Destroy");
  collections_.clear();
}

MailCollectionRef CMailCollectionCache::Get(const std::string& folder) {
  return MailCollectionRef(this, Acquire(folder));
}

CMailCollection* CMailCollectionCache::Acquire(const std::string& folder) {
  CMailCollection* collection = nullptr;
  bool created = false;
  {
    CSafeCSLocker locker(lock_, true, "MailCollectionCache Get");
    auto it = collections_.find(folder);
    if (it == collections_.end()) {
      it = collections_.emplace(folder, std::make_unique<CMailCollection>(folder, store_)).first;
      created = true;
    }
    collection = it->second.get();
    collection->References()++;
    collection->LastRelease() = NowMs();
  }
  // Outside the lock: the command executor may open folders itself.
  if (created) RunAutoclean(folder);
  return collection;
}

void CMailCollectionCache::RunAutoclean(const std::string& folder) const {
  if (!autoclean_ || store_.Config().GetInt("storage/autocleanmbx") <= 0) return;
  std::ifstream file(folder + "/autoclean.txt", std::ios::binary);
  if (!file) return;
  std::string text(kMaxAutocleanBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));

  std::string command = "command:clearfolder\r\nfolder: " + folder + "\r\n";
  const std::string day = AutocleanDay(text);
  if (!day.empty()) command += "dayoffset: " + day + "\r\n";
  autoclean_(command);
}

void CMailCollectionCache::Release(CMailCollection* collection) {
  CSafeCSLocker locker(lock_, true, "MailCollectionCache Release");
  collection->References()--;
  collection->LastRelease() = NowMs();
  if (collections_.size() <= kMaxCollections || collection->References() > 0) return;
  // Destroyed under the lock (its index is written then), so a Get of the same folder
  // cannot load the folder while the old collection is still writing its index.
  const auto it = collections_.find(collection->Path());
  if (it != collections_.end() && it->second.get() == collection) collections_.erase(it);
}

void CMailCollectionCache::PreCount(const std::string& folder, std::string_view sort) {
  auto* data = new PreCountData{this, Acquire(folder), std::string(sort.substr(0, kMaxPreCountSort))};
  pool_->Post(data);
}

void CMailCollectionCache::Unload(const std::string& folder) {
  CMailCollection* collection = nullptr;
  {
    CSafeCSLocker locker(lock_, true, "MailCollectionCache Unload");
    const auto it = collections_.find(folder);
    if (it == collections_.end()) return;
    collection = it->second.get();
    collection->References()++;
  }
  // Outside the cache lock: the collection's own lock may be held by a long operation.
  collection->Unload();
  Release(collection);
}

std::size_t CMailCollectionCache::CachedCount() const {
  CSafeCSLocker locker(lock_, true, "MailCollectionCache Count");
  return collections_.size();
}

std::chrono::seconds CMailCollectionCache::IdleLimit(std::size_t messages, bool crowded) {
  using std::chrono::seconds;
  if (messages == 0) return crowded ? seconds(0) : seconds(30);
  if (messages <= 150) return seconds(30);
  if (messages < 500) return crowded ? seconds(20) : seconds(120);
  if (messages <= 1000) return crowded ? seconds(30) : seconds(240);
  if (messages <= 2000) return crowded ? seconds(45) : seconds(300);
  return crowded ? seconds(60) : seconds(360);
}

void CMailCollectionCache::Refresh() {
  std::size_t cached = 0;
  {
    CSafeCSLocker locker(lock_, true, "MailCollectionCache Refresh");
    const bool crowded = collections_.size() > kCrowded;
    const std::int64_t now = NowMs();
    for (auto it = collections_.begin(); it != collections_.end();) {
      CMailCollection& collection = *it->second;
      // A collection that was never loaded costs nothing to make again.
      const bool idle =
          collection.References() <= 0 &&
          (!collection.IsLoadedQuietly() ||
           now - collection.LastRelease() >
               std::chrono::milliseconds(IdleLimit(collection.CountQuietly(), crowded)).count());
      it = idle ? collections_.erase(it) : std::next(it);
    }
    cached = collections_.size();
  }
  store_.Config().SetInt("system/mailscached",
                         static_cast<int>(std::min<std::size_t>(cached, std::numeric_limits<int>::max())),
                         false);
}

void CMailCollectionCache::RefreshLoop(std::chrono::milliseconds interval) {
  std::unique_lock lock(refresh_mutex_);
  while (!refresh_wake_.wait_for(lock, interval, [this] { return stop_; })) {
    lock.unlock();
    Refresh();
    lock.lock();
  }
}

}  // namespace fm
