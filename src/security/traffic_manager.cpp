/*
 * Keeps a time-ordered deque of accepted recipients, plus three hash indexes of pointers into it
 * (by user, by domain, by client address). Limit checks sum only the indexed entries inside the
 * configured window, plus the message on offer. Record appends and indexes under mutex_. CheckUser
 * and CheckAddress resolve cached limits from the rule text in the config and walk one index list.
 * SweepEntries pops expired entries from the front of the deque and of each index list. A
 * background thread started in the constructor runs that sweep and the delivery-limit sweep until
 * the destructor sets stopping_ and joins it.
 */
#include "security/traffic_manager.h"

#include <chrono>
#include <utility>

#include "core/config.h"
#include "core/event_log.h"
#include "core/text_util.h"

namespace fm {
namespace {

// Converts rule megabytes to bytes; with kMaxMegabytes at 2000 the largest product is 2000 *
// 1048576 = 2,097,152,000, well within int64.
constexpr std::int64_t kBytesPerMegabyte = 1048576;

std::string_view DomainOf(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

// Clock used when the constructor gets an empty function; whole seconds since the epoch, the unit
// of TrafficEntry::time.
std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A sum over a limit; a limit of 0 is no limit.
bool Over(std::uint64_t sum, std::int64_t limit) { return limit > 0 && sum > static_cast<std::uint64_t>(limit); }

// The limits of `name` from `cache`, resolved and kept on first use.
template <typename Limits, typename Resolve>
Limits Cached(std::unordered_map<std::string, Limits>& cache, std::string_view name, std::size_t cap,
              Resolve resolve) {
  std::string key = ToLowerAscii(name);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  // A full cache is emptied at once rather than evicting one name, so it never holds more than cap
  // entries; dropped names are simply resolved again on next use.
  if (cache.size() >= cap) cache.clear();
  return cache.emplace(std::move(key), resolve()).first->second;
}

}  // namespace

// housekeeper_ is declared last, so its thread starts only after every other member, including
// delivery_ and both mutexes, has been constructed.
CTrafficManager::CTrafficManager(CConfig& config, CEventLog& log, CMailStore* mail_store, std::string program_folder,
                                 std::function<std::int64_t()> now)
    : config_(config),
      log_(log),
      mail_store_(mail_store),
      program_folder_(std::move(program_folder)),
      now_(now ? std::move(now) : SystemNow),
      delivery_(config),
      housekeeper_([this] { Housekeeping(); }) {}

CTrafficManager::~CTrafficManager() {
  {
    // stopping_ is set under stop_mutex_ before the notify, so the housekeeping wait cannot miss
    // the wake-up; joining before member destruction keeps the thread off a dead object.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  housekeeper_.join();
}

// The config value is minutes, e.g. 15 gives a 900-second window; widening to int64 before
// multiplying keeps the product from overflowing int.
std::int64_t CTrafficManager::WindowSeconds() const {
  return static_cast<std::int64_t>(config_.GetInt("traffic/interval")) * 60;
}

// Re-parses only when the config text differs from the last text seen. A change also empties both
// resolved-limit caches, since they were derived from the old rules. Callers hold mutex_, which
// guards the cache.
const std::vector<TrafficRule>& CTrafficManager::RulesOf(Rules& cache, const char* key) {
  std::string text = config_.GetString(key);
  if (text != cache.text) {
    cache.rules = ParseTrafficRules(text);
    for (const TrafficRule& rule : cache.rules) {
      bool bad = false;
      // Every rule, in the IP list as well, is parsed with the user-rule grammar only to spot
      // non-numeric fields for the log; the parsed value is discarded.
      ParseUserRuleValue(rule.value, &bad);
      if (bad)
        log_.ReportError("traffic rule \"%s\" in %s has a value that is not a number, read as no limit",
                         rule.name.c_str(), key);
    }
    cache.text = std::move(text);
    cache.users.clear();
    cache.addresses.clear();
  }
  return cache.rules;
}

UserLimits CTrafficManager::UserLimitsOf(std::string_view address) {
  const std::vector<TrafficRule>& rules = RulesOf(user_rules_, "_traffic_user_rule");
  // rules refers into user_rules_ and stays valid for the lambda because nothing between here and
  // resolve calls RulesOf again.
  return Cached(user_rules_.users, address, kMaxCachedLimits, [&] { return ResolveUserLimits(rules, address); });
}

IpLimits CTrafficManager::IpLimitsOf(std::string_view ip) {
  const std::vector<TrafficRule>& rules = RulesOf(ip_rules_, "_traffic_ip_rule");
  return Cached(ip_rules_.addresses, ip, kMaxCachedLimits, [&] { return ResolveIpLimits(rules, ip); });
}

void CTrafficManager::Record(std::string_view ip, std::string_view auth_user, std::string_view sender,
                             std::string_view recipient, std::uint64_t size) {
  // With limits switched off nothing is remembered, so turning them on later starts from an empty
  // window.
  if (config_.GetInt("traffic/enabled") == 0) return;
  // Sizes are clamped to UINT32_MAX to fit the 32-bit field; the timestamp is taken before the
  // lock.
  TrafficEntry entry{std::string(ip), std::string(auth_user), std::string(sender), std::string(recipient),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX)), now_()};
  std::lock_guard lock(mutex_);
  // push_back on a deque leaves existing elements in place, so the pointers already held by the
  // indexes stay valid.
  entries_.push_back(std::move(entry));
  AddToIndex(entries_.back());
}

void CTrafficManager::ForEachIndex(const TrafficEntry& entry,
                                   const std::function<void(Index&, const std::string&)>& visit) {
  if (entry.auth_user.empty()) return visit(by_address_, ToLowerAscii(entry.ip));
  const std::string_view domain = DomainOf(entry.auth_user);
  if (EqualsIgnoreCase(domain, DomainOf(entry.recipient))) return;
  visit(by_domain_, ToLowerAscii(domain));
  visit(by_user_, ToLowerAscii(entry.auth_user));
}

void CTrafficManager::AddToIndex(const TrafficEntry& entry) {
  ForEachIndex(entry, [&entry](Index& index, const std::string& key) { index[key].push_back(&entry); });
}

// Returns true on the first limit crossed. The message alone is first tested against both limits;
// then the window is walked one entry at a time. An address without '@', or with no limit
// configured, is never refused.
bool CTrafficManager::CheckUser(std::string_view address, std::uint64_t bytes, std::uint64_t count) {
  if (config_.GetInt("traffic/enabled") == 0 || address.find('@') == std::string_view::npos) return false;
  UserLimits limits;
  bool over = false;
  bool lock_user = false;
  {
    std::lock_guard lock(mutex_);
    limits = UserLimitsOf(address);
    if (!limits.Any()) return false;
    const std::int64_t user_bytes_limit = limits.user_megabytes * kBytesPerMegabyte;
    const std::int64_t domain_bytes_limit = limits.domain_megabytes * kBytesPerMegabyte;
    // A message that alone breaks a domain limit is refused without locking the user; e.g.
    // domain_count 100 and count 101 returns true here.
    if (Over(bytes, domain_bytes_limit) || Over(count, limits.domain_count)) return true;
    if (Over(bytes, user_bytes_limit) || Over(count, limits.user_count)) {
      over = lock_user = true;
    } else {
      // Each sum starts from the message on offer. E.g. user_count 10, 8 windowed entries and 3
      // recipients: the count reaches 11 and is over.
      std::uint64_t user_sum = bytes, user_n = count, domain_sum = bytes, domain_n = count;
      const std::string_view domain = DomainOf(address);
      const std::int64_t now = now_();
      const std::int64_t window = WindowSeconds();
      // Without a domain limit only the user's own entries can count.
      const bool domain_limited = limits.domain_count > 0 || limits.domain_megabytes > 0;
      Index& index = domain_limited ? by_domain_ : by_user_;
      static const std::deque<const TrafficEntry*> kNone;
      // The domain list holds every user of the domain, this one included, so it feeds both sums;
      // without a domain limit the user's own list is enough.
      const auto found = index.find(ToLowerAscii(domain_limited ? domain : address));
      for (const TrafficEntry* entry : found != index.end() ? found->second : kNone) {
        // An entry exactly window seconds old is already outside the window here.
        if (now - entry->time >= window) continue;
        if (EqualsIgnoreCase(entry->auth_user, address)) {
          ++user_n;
          user_sum += entry->size;
        }
        ++domain_n;
        domain_sum += entry->size;
        // The user test comes first, so when one entry crosses both kinds of limit the user is
        // locked.
        if (Over(user_sum, user_bytes_limit) || Over(user_n, limits.user_count)) {
          over = lock_user = true;
          break;
        }
        if (Over(domain_sum, domain_bytes_limit) || Over(domain_n, limits.domain_count)) {
          over = true;
          break;
        }
      }
    }
  }
  // The lock is applied after mutex_ is released, from the copied limits; a domain excess or a
  // null mail store never locks.
  if (lock_user && limits.lock != TrafficLockType::kNone && mail_store_ != nullptr)
    ApplyTrafficLock(LockEnv{*mail_store_, config_, log_, program_folder_}, address, limits.lock, limits.notices);
  return over;
}

bool CTrafficManager::CheckAddress(std::string_view ip, std::uint64_t bytes, std::uint64_t count) {
  if (config_.GetInt("traffic/enabled") == 0) return false;
  std::lock_guard lock(mutex_);
  const IpLimits limits = IpLimitsOf(ip);
  if (!limits.Any()) return false;
  const std::int64_t bytes_limit = limits.megabytes * kBytesPerMegabyte;
  // The sums only grow, so walking every entry and stopping at the first excess comes to
  // the same as the final sums; only an empty list never refuses.
  if (entries_.empty()) return false;
  // Sums the windowed unauthenticated entries from ip plus the message on offer, and compares once
  // at the end.
  std::uint64_t sum = bytes, n = count;
  const std::int64_t now = now_();
  const std::int64_t window = WindowSeconds();
  if (const auto found = by_address_.find(ToLowerAscii(ip)); found != by_address_.end()) {
    for (const TrafficEntry* entry : found->second) {
      // An entry exactly window seconds old is still counted here, the same boundary SweepEntries
      // keeps.
      if (now - entry->time > window) continue;
      ++n;
      sum += entry->size;
    }
  }
  return Over(sum, bytes_limit) || Over(n, limits.count);
}

void CTrafficManager::ClearUser(std::string_view address) {
  std::lock_guard lock(mutex_);
  // Matches on either the authenticated user or the sender, ignoring case.
  std::erase_if(entries_, [address](const TrafficEntry& entry) {
    return EqualsIgnoreCase(entry.auth_user, address) || EqualsIgnoreCase(entry.sender, address);
  });
  // Erasing from the middle of a deque invalidates every stored pointer, so all three indexes are
  // emptied and rebuilt in entry order, which keeps them oldest-first.
  by_domain_.clear();
  by_user_.clear();
  by_address_.clear();
  for (const TrafficEntry& entry : entries_) AddToIndex(entry);
}

UnlockResult CTrafficManager::Unlock(std::string_view id) {
  if (mail_store_ == nullptr) return UnlockResult::kNoUser;
  std::string user;
  // RemoveTrafficLock fills user; only a successful removal clears that user's entries, so the
  // user starts again from an empty window.
  const UnlockResult result = RemoveTrafficLock(LockEnv{*mail_store_, config_, log_, program_folder_}, id, user);
  if (result == UnlockResult::kOk) ClearUser(user);
  return result;
}

void CTrafficManager::SweepEntries() {
  const std::int64_t now = now_();
  const std::int64_t window = WindowSeconds();
  std::lock_guard lock(mutex_);
  // Entries arrive in time order, so the old ones are at the front, and at the front of
  // their index lists too.
  while (!entries_.empty() && now - entries_.front().time > window) {
    // Pops the front of each list the entry was filed in, relying on that front being this entry;
    // ForEachIndex derives the same keys AddToIndex used. Emptied lists are erased so idle keys do
    // not linger.
    ForEachIndex(entries_.front(), [](Index& index, const std::string& key) {
      auto list = index.find(key);
      list->second.pop_front();
      if (list->second.empty()) index.erase(list);
    });
    // Popped only after the index update, because ForEachIndex still reads the entry.
    entries_.pop_front();
  }
}

std::size_t CTrafficManager::EntryCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CTrafficManager::Housekeeping() {
  int runs = 0;
  std::unique_lock lock(stop_mutex_);
  // wait_for returns true once stopping_ is set, ending the loop; otherwise it times out every
  // kHousekeepingSeconds. With 60 and 3, the sweeps run every 180 seconds.
  while (!stop_wake_.wait_for(lock, std::chrono::seconds(kHousekeepingSeconds), [this] { return stopping_; })) {
    if (++runs % kEntrySweepEvery != 0) continue;
    // stop_mutex_ is released during the sweeps so the destructor can set stopping_ meanwhile; the
    // predicate is checked again at the next wait.
    lock.unlock();
    SweepEntries();
    delivery_.Sweep();
    lock.lock();
  }
}

}  // namespace fm
