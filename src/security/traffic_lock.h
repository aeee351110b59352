#pragma once
// Automatic locks of the submission traffic limits: a user over its own limit loses SMTP
// access (type 1, flag kTrafficSmtpDenied) or its whole account (type 2). Each lock gets
// an identifier, a file "<program folder>/lock/<id>.dat" holding the user and the type,
// and a notice with an unlock link put straight into the Inboxes the rule names.
//
// Lock identifiers are GUID texts; an identifier of any other form (a path, "..") is
// refused before any file name is made from it, so nothing outside "lock" is touched.
//
// Thread-safety: free functions; the store's own locks guard the account and folders.

#include <cstdint>
#include <string>
#include <string_view>

#include "security/traffic_rules.h"

namespace fm {

class CMailStore;
class CConfig;
class CEventLog;

// The account flag that withdraws SMTP access.
inline constexpr std::uint32_t kTrafficSmtpDenied = 0x8;

// A new identifier "{XXXXXXXX-XXXX-xxxx-XXXX-XXXXXXXXXXXX}".
std::string MakeLockId();
// Whether `id` has exactly that form (either case in every group).
bool IsLockId(std::string_view id);
// "<program folder>/lock/<id>.dat".
std::string LockFilePath(std::string_view program_folder, std::string_view id);

struct LockRecord {
  std::string user;
  int type = 0;
};
// Reads "user: ..." and "locktype: ..." from a lock file text; fields are found by name,
// in any order and case; an unknown or missing lock type reads as 0.
LockRecord ParseLockFile(std::string_view text);

struct LockEnv {
  CMailStore& mail_store;
  CConfig& config;
  CEventLog& log;
  const std::string& program_folder;
};

// Locks `user` (when not locked that way already), writes the lock file and puts the
// notice into the Inboxes of `notices` (blank, comma or semicolon separated; "{$user}"
// stands for the user; empty means the user). Nothing is saved when the file cannot be
// written. True when a new lock was made.
bool ApplyTrafficLock(const LockEnv& env, std::string_view user, TrafficLockType type, std::string_view notices);

enum class UnlockResult { kOk, kInvalidId, kNoLock, kBadLockFile, kNoUser, kSaveFailed };
// Ends the lock named `id`: restores the flag or the account and removes the lock file
// once the account is saved. `user` receives the locked address (for clearing its
// entries).
UnlockResult RemoveTrafficLock(const LockEnv& env, std::string_view id, std::string& user);

}  // namespace fm
