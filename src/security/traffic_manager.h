#pragma once
// Submission traffic limits: how much mail a user, its domain or an unauthenticated
// client address may hand over within a sliding window ("traffic/interval" minutes).
// Every accepted recipient is remembered as one entry; a check adds up the entries of the
// window and the message on offer and compares the sums with the rules (traffic_rules.h).
// A check walks only the entries it can count (those of the user, of the user's domain
// when a domain limit applies, or of the client address), in arrival order, through
// indexes kept beside the list; refused mail is not remembered, so a walk is bounded by
// the limit that applies.
// A user over its own limit may be locked (traffic_lock.h).
//
// The same object runs the housekeeping thread: every kHousekeepingSeconds it drops the
// entries that left the window and lets the outbound delivery limits sweep their
// counters. The thread waits on a condition variable, so a stop ends it at once.
//
// Thread-safety: Record, the checks and ClearUser run on session threads, the sweep on
// the housekeeping thread; the entry list has one lock. A lock (account change, file,
// notice) is applied after that lock is released.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/traffic_recorder.h"
#include "security/outbound_delivery_limits.h"
#include "security/traffic_lock.h"
#include "security/traffic_rules.h"

namespace fm {

class CConfig;
class CEventLog;
class CMailStore;

struct TrafficEntry {
  std::string ip;
  std::string auth_user;  // empty for an unauthenticated client
  std::string sender;
  std::string recipient;
  std::uint32_t size = 0;
  std::int64_t time = 0;  // seconds since 1970
};

class CTrafficManager : public ITrafficRecorder {
 public:
  static constexpr int kHousekeepingSeconds = 60;
  // Entries are swept on every this many housekeeping runs.
  static constexpr int kEntrySweepEvery = 3;

  // `mail_store` may be null (no locks are applied then). `now` returns seconds since
  // 1970 (the system clock when empty). The housekeeping thread starts here.
  CTrafficManager(CConfig& config, CEventLog& log, CMailStore* mail_store, std::string program_folder,
                  std::function<std::int64_t()> now = {});
  ~CTrafficManager();
  CTrafficManager(const CTrafficManager&) = delete;
  CTrafficManager& operator=(const CTrafficManager&) = delete;

  // Remembers one accepted recipient (when "traffic/enabled" is on).
  void Record(std::string_view ip, std::string_view auth_user, std::string_view sender, std::string_view recipient,
              std::uint64_t size) override;
  // True when `address` (an authenticated user) with a message of `bytes` to `count`
  // outside recipients is over its user or domain limit; a user limit may lock it.
  bool CheckUser(std::string_view address, std::uint64_t bytes, std::uint64_t count);
  // True when the unauthenticated client `ip` is over its limit.
  bool CheckAddress(std::string_view ip, std::uint64_t bytes, std::uint64_t count);
  // Forgets every entry the address sent or was authenticated as.
  void ClearUser(std::string_view address);
  // Ends the lock `id` (see RemoveTrafficLock) and clears the user's entries.
  UnlockResult Unlock(std::string_view id);

  // Drops the entries that are strictly older than the window.
  void SweepEntries();
  std::size_t EntryCount() const;

  // The outbound delivery limits, whose counters the housekeeping sweeps.
  COutboundDeliveryLimits& DeliveryLimits() { return delivery_; }

 private:
  // Resolved limits are kept per address until the rule text changes; a full cache starts
  // over, so a flood of distinct names cannot grow it without end.
  static constexpr std::size_t kMaxCachedLimits = 10000;
  struct Rules {
    std::string text;
    std::vector<TrafficRule> rules;
    std::unordered_map<std::string, UserLimits> users;
    std::unordered_map<std::string, IpLimits> addresses;
  };
  UserLimits UserLimitsOf(std::string_view address);
  IpLimits IpLimitsOf(std::string_view ip);
  // Entries by the lower-cased key a check looks them up by, oldest first; they point into
  // entries_, whose ends alone change except in ClearUser (which rebuilds them).
  using Index = std::unordered_map<std::string, std::deque<const TrafficEntry*>>;
  const std::vector<TrafficRule>& RulesOf(Rules& cache, const char* key);
  // Calls `visit(index, key)` for each index an entry is found in: its user and its
  // user's domain for outgoing mail of an authenticated user, its client address when
  // unauthenticated; none for mail an authenticated user sent inside its own domain,
  // which no check counts.
  void ForEachIndex(const TrafficEntry& entry, const std::function<void(Index&, const std::string&)>& visit);
  void AddToIndex(const TrafficEntry& entry);
  std::int64_t WindowSeconds() const;
  void Housekeeping();

  CConfig& config_;
  CEventLog& log_;
  CMailStore* mail_store_;
  std::string program_folder_;
  std::function<std::int64_t()> now_;
  COutboundDeliveryLimits delivery_;

  mutable std::mutex mutex_;
  std::deque<TrafficEntry> entries_;
  Index by_domain_;
  Index by_user_;
  Index by_address_;
  Rules user_rules_;
  Rules ip_rules_;

  std::mutex stop_mutex_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;
  std::thread housekeeper_;
};

}  // namespace fm
