#pragma once
// Login lockout: slows down password guessing against every service that checks a
// password (SMTP AUTH, POP3, IMAP4, remote operation and web login).
//
// Two tables of recent failures live in memory only (a restart forgets them):
//   - accounts, keyed "<user>/<ip>" with the user name exactly as the client sent it, so
//     a guesser cannot lock the owner out from another address;
//   - addresses, keyed by the client IP, which stop one address that tries many users.
// A key is refused once it reaches its threshold and stays refused until it has been
// quiet (no counted failure and no refused attempt) for more than kQuietSeconds; a
// guesser that keeps knocking therefore never gets back in. The first refusal of an
// entry can mail one notice to the administrator through the report folder.
//
// Calling order of the services: before the password check IsAddressAllowed, then
// IsAccountAllowed (a refusal ends the attempt as a failed login without checking the
// password); afterwards ClearAddress and ClearAccount on success, RecordAccountFailure on
// failure. RecordAddressFailure is for SMTP AUTH and the remote/web login only.
//
// Every operation answers "allowed" (checks) or does nothing (recording and clearing)
// when its switch ("system/accountlock", "system/ipblock") is off or the user or the IP
// is empty; the switches are read at each call, so a change applies at once.
//
// Thread-safety: every member may be called from any session thread. Both tables share
// one lock; the notice file is written after it is released, so a slow disk never holds
// up the other logins.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/safe_lock.h"

namespace fm {

class CSecurityManager {
 public:
  static constexpr std::int32_t kAccountLockThreshold = 5;
  static constexpr std::int32_t kAddressBlockThreshold = 10;
  // Seconds without a counted event after which a lock ends and an entry is stale; an
  // entry exactly this old still counts.
  static constexpr std::int64_t kQuietSeconds = 900;
  // A recording purges its table only when more than this has passed since the last
  // purge, so a flood of failures does not walk the whole table every time.
  static constexpr std::int64_t kPurgeIntervalSeconds = 300;
  // Attempts at a free report file name before the notice is dropped, and the pause
  // between them: a taken name means another writer got the same millisecond.
  static constexpr int kNoticeNameAttempts = 99;
  static constexpr int kNoticeRetryMilliseconds = 50;

  // `config` gives the switches, the administrator address ("notification/email",
  // "notification/login") and the notice template; it must outlive this object. Notices
  // go to "<program folder>/report/<unique name>.eml", a folder the server creates at
  // start; when it is missing the notice is dropped. `now` returns seconds since 1970
  // (the system clock when empty); it is also read once here as the last purge time.
  explicit CSecurityManager(CConfig& config, std::function<std::int64_t()> now = {});

  CSecurityManager(const CSecurityManager&) = delete;
  CSecurityManager& operator=(const CSecurityManager&) = delete;

  // True unless the address has reached kAddressBlockThreshold failures within the quiet
  // period; a refusal restarts the quiet period. The user "system" (any case) from
  // 0.0.0.0, 127.0.0.1 or ::1 is always allowed: the server's own tools log in that way.
  bool IsAddressAllowed(std::string_view user, std::string_view ip);
  // The same for the pair, with kAccountLockThreshold.
  bool IsAccountAllowed(std::string_view user, std::string_view ip);

  // Counts one failure for the pair / the address and stamps it with the current time.
  void RecordAccountFailure(std::string_view user, std::string_view ip);
  void RecordAddressFailure(std::string_view user, std::string_view ip);

  // Forget the pair / the address after a successful login.
  void ClearAccount(std::string_view user, std::string_view ip);
  void ClearAddress(std::string_view user, std::string_view ip);

  // The keys refused now, each followed by "\r\n", in key order; stale entries are
  // dropped first. For the remote-operation status command; not governed by the switches.
  std::string ListBlockedAddresses();
  std::string ListLockedAccounts();

  // Empties the account table when "system/accountlock" is on and the address table
  // when "system/ipblock" is on.
  void ResetAll();

 private:
  struct FailureEntry {
    std::int32_t count = 0;
    std::int64_t time = 0;  // last counted failure or refused attempt
    bool notified = false;  // this entry's lock-out has had its notice
  };
  // Ordered so that the lists come out in a stable, readable order.
  using Table = std::map<std::string, FailureEntry, std::less<>>;

  bool Check(Table& table, const std::string& key, std::int32_t threshold);
  void Record(Table& table, const std::string& key);
  void Clear(Table& table, std::string_view key);
  std::string List(Table& table, std::int32_t threshold);
  // Removes every entry older than kQuietSeconds. Caller holds lock_.
  void PurgeLocked(Table& table, std::int64_t now);
  // Writes the administrator notice for `key` into the report folder, if one is wanted.
  void SendNotice(const std::string& key);

  bool AccountLockOn() const;
  bool AddressBlockOn() const;
  std::int64_t Now() const;

  CConfig& config_;
  std::function<std::int64_t()> now_;
  CCriticalSection lock_;
  Table accounts_;
  Table addresses_;
  std::int64_t last_purge_ = 0;  // shared by both tables
};

}  // namespace fm
