/*
 * Locks a user's SMTP access or whole account when a submission traffic limit is exceeded, and
 * undoes such a lock by its identifier. ApplyTrafficLock changes the account in memory and writes
 * a lock file named by a fresh random identifier. It then puts notices with an unlock link into
 * local Inboxes and saves the account. RemoveTrafficLock validates the identifier, reads and
 * parses that file, restores the account and deletes the file. The lock file is the only link
 * between the two calls, so an identifier can be unlocked only while its file exists.
 */
#include "security/traffic_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <set>

#include "core/config.h"
#include "core/event_log.h"
#include "core/text_util.h"
#include "platform/file_util.h"
#include "store/mail_collection.h"
#include "mime/mail_dates.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm {
namespace {

// A lock file holds two short lines; anything much larger was not written by us.
constexpr std::size_t kMaxLockFileBytes = 4096;

// A missing final '/' is added before the path, so a web mail address with or without one gives
// the same link. An empty setting yields a link starting with "/".
std::string UnlockLink(const CConfig& config, std::string_view id) {
  std::string link = config.GetString("webmail/address");
  if (link.empty() || link.back() != '/') link += '/';
  return link + "ajax/unlock.asp?id=" + std::string(id);
}

// Returns false when the file cannot be created. On a short write or a failed sync the file is
// removed again, so no partial lock file is left for RemoveTrafficLock to read.
bool WriteLockFile(const std::string& path, std::string_view user, TrafficLockType type) {
  platform::UniqueFd fd = platform::CreateNewFile(path);
  if (!fd) return false;
  const std::string text = "user: " + std::string(user) + "\r\nlocktype: " +
                           std::to_string(static_cast<int>(type)) + "\r\n";
  const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd.get()) == 0;
  if (!written) ::unlink(path.c_str());
  return written;
}

// Splits the list at blanks, commas, semicolons, tabs and line breaks, lowercases each item and
// collects them in a set, so a duplicate gets one notice. Any item containing "{$user}" is
// replaced as a whole by the user. Example: "Admin, {$user}" for user "Bob" gives "admin" and
// "bob".
std::set<std::string> NoticeRecipients(std::string_view list, std::string_view user) {
  std::set<std::string> recipients;
  std::string item;
  auto flush = [&] {
    if (item.empty()) return;
    if (item.find("{$user}") != std::string::npos) item = std::string(user);
    recipients.insert(ToLowerAscii(item));
    item.clear();
  };
  for (const char c : list) {
    if (c == ' ' || c == ',' || c == ';' || c == '\r' || c == '\n' || c == '\t')
      flush();
    else
      item += c;
  }
  flush();
  // A list with no items means the locked user alone.
  if (recipients.empty()) recipients.insert(ToLowerAscii(user));
  return recipients;
}

void PutNotice(const LockEnv& env, const std::string& recipient, const std::string& notice) {
  std::unique_ptr<CUser> account = CUser::Open(env.mail_store.Store(), recipient);
  // Aliases and names without a local account get no notice; only a failed store is logged.
  if (!account || account->get_IsAlias() != 0) return;  // not a local mailbox: skipped
  const std::string folder = account->MailboxFolder();
  if (folder.empty()) return;
  CMBXCollection mailboxes(folder, env.mail_store);
  CMBX* inbox = mailboxes.get_ItemByName(kInboxName);
  if (inbox == nullptr) return;
  // The notice template gets its own Date and To headers in front of it.
  const std::string text = "Date: " + FormatDate(static_cast<std::int64_t>(std::time(nullptr))) + "\r\nTo: " +
                           recipient + "\r\n" + notice;
  if (inbox->get_Items().AddText(text, 0, "", true) == nullptr)
    env.log.ReportError("traffic lock notice for %s could not be stored", recipient.c_str());
}

}  // namespace

std::string MakeLockId() {
  std::random_device device;
  std::uint32_t words[4];
  // Four random 32-bit words supply the hex digits, and the 38 characters plus the terminator fit
  // the 40-byte buffer.
  for (auto& word : words) word = device();
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", words[0], words[1] >> 16,
                words[1] & 0xFFFF, words[2] >> 24, (words[2] >> 16) & 0xFF, (words[2] >> 8) & 0xFF, words[2] & 0xFF,
                words[3] >> 24, (words[3] >> 16) & 0xFF, (words[3] >> 8) & 0xFF, words[3] & 0xFF);
  return text;
}

bool IsLockId(std::string_view id) {
  // Each '#' must be a hex digit of either case and every other character must match literally, so
  // the 38-character shape rules out '/' and "..".
  constexpr std::string_view kShape = "{########-####-####-####-############}";
  if (id.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (kShape[i] == '#') {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    } else if (c != kShape[i]) {
      return false;
    }
  }
  return true;
}

std::string LockFilePath(std::string_view program_folder, std::string_view id) {
  return std::string(program_folder) + "/lock/" + std::string(id) + ".dat";
}

LockRecord ParseLockFile(std::string_view text) {
  LockRecord record;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line need not end with '\n'; the loop stops after it.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    // Lines without a colon are skipped, and a repeated field keeps its last value.
    if (colon == std::string_view::npos) continue;
    const std::string name = ToLowerAscii(TrimView(line.substr(0, colon)));
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "user") record.user = value;
    // Only "1" and "2" are lock types; "3" or "SMTP" read as 0, which RemoveTrafficLock treats as
    // a damaged file.
    if (name == "locktype") record.type = value == "1" ? 1 : value == "2" ? 2 : 0;
  }
  return record;
}

bool ApplyTrafficLock(const LockEnv& env, std::string_view user, TrafficLockType type, std::string_view notices) {
  // Returns false without changing anything for kNone, for an unknown user, or for an account
  // already locked the same way.
  if (type == TrafficLockType::kNone) return false;
  std::unique_ptr<CUser> account = CUser::Open(env.mail_store.Store(), user);
  if (!account) return false;
  if (type == TrafficLockType::kSmtp) {
    if ((account->get_Flags() & kTrafficSmtpDenied) != 0) return false;
    account->put_Flags(account->get_Flags() | kTrafficSmtpDenied);
  } else {
    if (account->get_IsEnabled() == 0) return false;
    account->put_IsEnabled(0);
  }
  const std::string id = MakeLockId();
  const std::string path = LockFilePath(env.program_folder, id);
  ::mkdir((env.program_folder + "/lock").c_str(), 0700);
  // So far the account change is only in memory, so returning here without Update leaves the
  // stored account unlocked.
  if (!WriteLockFile(path, user, type)) {
    env.log.ReportError("traffic lock file %s could not be written, %s stays unlocked", path.c_str(),
                        std::string(user).c_str());
    return false;
  }
  std::string notice = env.config.GetLockReport();
  ReplaceAll(notice, "{$user}", user);
  ReplaceAll(notice, "{$lock_type}", type == TrafficLockType::kSmtp ? "SMTP_DENIED" : "ACCOUNT_DISABLE");
  ReplaceAll(notice, "{$unlock}", UnlockLink(env.config, id));
  for (const std::string& recipient : NoticeRecipients(notices, user)) PutNotice(env, recipient, notice);
  // The account is saved last, after the lock file exists, so every saved lock has a file its
  // unlock link can reach. A failed save removes the file again.
  if (!account->Update()) {
    env.log.ReportError("traffic lock of %s could not be saved", std::string(user).c_str());
    ::unlink(path.c_str());
    return false;
  }
  env.log.ReportInfo("traffic limit exceeded, %s locked (type %d, id %s)", std::string(user).c_str(),
                     static_cast<int>(type), id.c_str());
  return true;
}

UnlockResult RemoveTrafficLock(const LockEnv& env, std::string_view id, std::string& user) {
  // The identifier is checked before it becomes part of a path.
  if (!IsLockId(id)) return UnlockResult::kInvalidId;
  const std::string path = LockFilePath(env.program_folder, id);
  std::string text;
  // Any read failure, including a file larger than kMaxLockFileBytes, is reported as no lock.
  if (platform::ReadWholeFile(path, text, kMaxLockFileBytes) != platform::ReadStatus::kOk) return UnlockResult::kNoLock;
  const LockRecord record = ParseLockFile(text);
  if (record.user.empty() || record.type == 0) {
    env.log.ReportError("traffic lock file %s is damaged, left in place", path.c_str());
    return UnlockResult::kBadLockFile;
  }
  std::unique_ptr<CUser> account = CUser::Open(env.mail_store.Store(), record.user);
  if (!account) return UnlockResult::kNoUser;
  // Type 1 clears only the SMTP flag, and type 2 re-enables the account.
  if (record.type == 1)
    account->put_Flags(account->get_Flags() & ~kTrafficSmtpDenied);
  else
    account->put_IsEnabled(1);
  if (!account->Update()) return UnlockResult::kSaveFailed;
  ::unlink(path.c_str());
  user = record.user;
  return UnlockResult::kOk;
}

}  // namespace fm
