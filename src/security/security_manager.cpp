#include "security/security_manager.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

#include "core/text_util.h"
#include "platform/time_format.h"
#include "store/message_names.h"
#include "store/new_message_file.h"

namespace fm {
namespace {

constexpr std::string_view kSourcePlaceholder = "{$source}";
// Room for one key and its line end in a listing, so a list is built without regrowing.
constexpr std::size_t kListBytesPerEntry = 128;

// The server's own tools log in as "system" over the loopback; locking them out would
// stop administration exactly when someone is guessing passwords.
bool IsLocalSystemLogin(std::string_view user, std::string_view ip) {
  return EqualsIgnoreCase(user, "system") && (ip == "0.0.0.0" || ip == "127.0.0.1" || ip == "::1");
}

std::string AccountKey(std::string_view user, std::string_view ip) {
  std::string key;
  key.reserve(user.size() + 1 + ip.size());
  key.append(user).append("/").append(ip);
  return key;
}

// The counter of report file names, shared by every notice of the process so that two
// lock-outs in the same millisecond start from different names. Runs 0..98 and wraps.
int NextNoticeCounter() {
  static std::atomic<int> counter{0};
  int current = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(current, current >= 98 ? 0 : current + 1, std::memory_order_relaxed)) {
  }
  return current;
}

}  // namespace

CSecurityManager::CSecurityManager(CConfig& config, std::function<std::int64_t()> now)
    : config_(config), now_(std::move(now)) {
  last_purge_ = Now();
}

std::int64_t CSecurityManager::Now() const {
  return now_ ? now_() : static_cast<std::int64_t>(std::time(nullptr));
}

bool CSecurityManager::AccountLockOn() const { return config_.GetInt("system/accountlock") != 0; }
bool CSecurityManager::AddressBlockOn() const { return config_.GetInt("system/ipblock") != 0; }

bool CSecurityManager::IsAddressAllowed(std::string_view user, std::string_view ip) {
  if (!AddressBlockOn() || user.empty() || ip.empty() || IsLocalSystemLogin(user, ip)) return true;
  return Check(addresses_, std::string(ip), kAddressBlockThreshold);
}

bool CSecurityManager::IsAccountAllowed(std::string_view user, std::string_view ip) {
  if (!AccountLockOn() || user.empty() || ip.empty() || IsLocalSystemLogin(user, ip)) return true;
  return Check(accounts_, AccountKey(user, ip), kAccountLockThreshold);
}

void CSecurityManager::RecordAccountFailure(std::string_view user, std::string_view ip) {
  if (!AccountLockOn() || user.empty() || ip.empty()) return;
  Record(accounts_, AccountKey(user, ip));
}

void CSecurityManager::RecordAddressFailure(std::string_view user, std::string_view ip) {
  if (!AddressBlockOn() || user.empty() || ip.empty()) return;
  Record(addresses_, std::string(ip));
}

void CSecurityManager::ClearAccount(std::string_view user, std::string_view ip) {
  if (!AccountLockOn() || user.empty() || ip.empty()) return;
  Clear(accounts_, AccountKey(user, ip));
}

void CSecurityManager::ClearAddress(std::string_view user, std::string_view ip) {
  if (!AddressBlockOn() || user.empty() || ip.empty()) return;
  Clear(addresses_, ip);
}

std::string CSecurityManager::ListBlockedAddresses() { return List(addresses_, kAddressBlockThreshold); }
std::string CSecurityManager::ListLockedAccounts() { return List(accounts_, kAccountLockThreshold); }

void CSecurityManager::ResetAll() {
  const bool accounts = AccountLockOn();
  const bool addresses = AddressBlockOn();
  CSafeCSLocker locker(lock_, true, "SecurityManager ResetAll");
  if (accounts) accounts_.clear();
  if (addresses) addresses_.clear();
}

bool CSecurityManager::Check(Table& table, const std::string& key, std::int32_t threshold) {
  const std::int64_t now = Now();
  bool allowed = true;
  bool notify = false;
  {
    CSafeCSLocker locker(lock_, true, "SecurityManager Check");
    const auto found = table.find(key);
    if (found == table.end()) return true;
    FailureEntry& entry = found->second;
    if (now - entry.time > kQuietSeconds) {
      table.erase(found);
    } else if (entry.count >= threshold) {
      // Every refused attempt restarts the quiet period: the lock ends only once the
      // guesser has really stopped.
      entry.time = now;
      allowed = false;
      if (!entry.notified) {
        entry.notified = true;
        notify = true;
      }
    }
  }
  if (notify) SendNotice(key);
  return allowed;
}

void CSecurityManager::Record(Table& table, const std::string& key) {
  const std::int64_t now = Now();
  CSafeCSLocker locker(lock_, true, "SecurityManager Record");
  FailureEntry& entry = table[key];
  if (entry.count < INT32_MAX) ++entry.count;
  entry.time = now;
  // Only the table just written is purged: the other one gets its turn at its own next
  // failure, or when it is listed.
  if (now - last_purge_ > kPurgeIntervalSeconds) {
    PurgeLocked(table, now);
    last_purge_ = now;
  }
}

void CSecurityManager::Clear(Table& table, std::string_view key) {
  CSafeCSLocker locker(lock_, true, "SecurityManager Clear");
  const auto found = table.find(key);
  if (found != table.end()) table.erase(found);
}

std::string CSecurityManager::List(Table& table, std::int32_t threshold) {
  const std::int64_t now = Now();
  CSafeCSLocker locker(lock_, true, "SecurityManager List");
  PurgeLocked(table, now);
  std::string text;
  text.reserve((table.size() + 1) * kListBytesPerEntry);
  for (const auto& [key, entry] : table) {
    if (entry.count >= threshold) text.append(key).append("\r\n");
  }
  return text;
}

void CSecurityManager::PurgeLocked(Table& table, std::int64_t now) {
  std::erase_if(table, [now](const auto& item) { return now - item.second.time > kQuietSeconds; });
}

void CSecurityManager::SendNotice(const std::string& key) {
  if (config_.GetInt("notification/login") == 0) return;
  const std::string address = config_.GetString("notification/email");
  if (address.empty()) return;

  std::string body = config_.GetLoginNotification();
  ReplaceAll(body, kSourcePlaceholder, key);
  std::string notice;
  notice.reserve(body.size() + 2 * address.size() + 80);
  notice.append("To: <").append(address).append(">\r\n");
  notice.append("X-Rcpt-To: <").append(address).append(">\r\n");
  notice.append("Date: ").append(platform::MailDateNow()).append("\r\n");
  notice.append(body);

  // The report folder delivers whatever ".eml" it finds, so the notice is written under
  // no name and gets one only once it is whole and on disk.
  const std::string folder = config_.ProgramFolder() + "/report";
  NewMessageFile file(folder);
  if (!file.IsOpen() || !file.Write(notice)) return;
  for (int attempt = 0; attempt < kNoticeNameAttempts; ++attempt) {
    const std::string path = folder + "/" + UniqueStem(NextNoticeCounter()) + std::string(kMessageSuffix);
    const NewMessageFile::Publish result = file.PublishAs(path);
    if (result != NewMessageFile::Publish::kTaken) return;  // done, or dropped on any other error
    if (attempt + 1 < kNoticeNameAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(kNoticeRetryMilliseconds));
  }
}

}  // namespace fm
