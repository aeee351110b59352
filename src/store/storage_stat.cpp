/*
 * Produces the storage report and decides when it runs. CStorageStatSchedule::Due turns the
 * current and last-run times into local times and asks StorageStatDue, which compares their dates
 * and StorageStatWindow windows. WriteStorageStat then builds one DomainSection per domain,
 * measures each account with MeasureMailbox, stores each section in the domain's config and writes
 * all of them to the log file. The last run is held only in the schedule's last_run_, which starts
 * from that log file's modification time. CleanLockFiles is independent of the report and only
 * shares its schedule through the caller.
 */
#include "store/storage_stat.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "core/text_util.h"
#include "platform/file_util.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/personal_config.h"
#include "store/store.h"
#include "store/user.h"
#include "store/user_collection.h"

namespace fm {

namespace {

// Longest length of each "top" list in a section.
constexpr std::size_t kTopEntries = 20;
constexpr auto kLockFileAge = std::chrono::hours(24 * 7);
// The trim also takes the label's own trailing space, so a list with no items closes as
// "user_top_storage:\r\n".
constexpr std::string_view kEntryTail = " \r\n\t,";

// A list of "entry,\r\n\t" items with the trailing separators dropped, then CR LF.
std::string CloseList(std::string text) {
  // Only the kept prefix's length is used. For example, "x: a=1,\r\n\tb=2,\r\n\t" becomes "x:
  // a=1,\r\n\tb=2" before CR LF is added.
  text.resize(TrimRightView(text, kEntryTail).size());
  text += "\r\n";
  return text;
}

struct AccountStat {
  std::string name;
  MailboxTotals totals;
};
struct AliasStat {
  std::string name;
  int members = 0;
};

// An alias domain gets only its name and "IsAlias: true", and no user, storage or stat_time lines.
std::string DomainSection(CDomain& domain, std::string_view stat_time) {
  std::string section = "domain: " + domain.get_Name() + "\r\n";
  if (domain.get_IsAlias() != 0) return section + "IsAlias: true\r\n\r\n";

  std::vector<AccountStat> accounts;
  std::vector<AliasStat> aliases;
  CUserCollection& users = domain.get_Users();
  const int count = users.get_Count(true);
  for (int i = 0; i < count; ++i) {
    CUser* user = users.get_Item(i);
    if (user == nullptr) continue;
    if (user->get_IsAlias() != 0) {
      // get_AliasCount gives -1 when the alias has no member text, so such an alias is listed with
      // 0.
      aliases.push_back({user->get_Name(), std::max(user->get_AliasCount(), 0)});
      continue;
    }
    const std::string mailbox = user->MailboxFolder();
    // MailboxFolder gives "" for an alias or when it cannot make the folder; that account counts
    // as 0 bytes with top folder "Inbox" and count 0.
    accounts.push_back({user->get_Name(), mailbox.empty() ? MailboxTotals{} : MeasureMailbox(mailbox)});
  }

  uint64_t total = 0;
  for (const AccountStat& account : accounts) total += account.totals.bytes;
  section += "user_count: " + std::to_string(accounts.size()) + "\r\n";
  section += "alias_count: " + std::to_string(aliases.size()) + "\r\n";
  section += "storage: " + FormatStorageSize(total) + "\r\n";

  // stable_sort keeps the collection's order among equal sizes.
  std::stable_sort(accounts.begin(), accounts.end(), [](const AccountStat& a, const AccountStat& b) {
    return a.totals.bytes > b.totals.bytes;
  });
  std::string list = "user_top_storage: ";
  // The list is sorted descending, so it stops at the first empty mailbox and never lists one.
  for (std::size_t i = 0; i < accounts.size() && i < kTopEntries && accounts[i].totals.bytes > 0; ++i)
    list += accounts[i].name + "/mbx=" + FormatStorageSize(accounts[i].totals.bytes) + ",\r\n\t";
  section += CloseList(std::move(list));

  // The same vector is sorted again, by the busiest sub-folder. Unlike the byte list, accounts
  // with a count of 0 are listed too, as "name/Inbox=0".
  std::stable_sort(accounts.begin(), accounts.end(), [](const AccountStat& a, const AccountStat& b) {
    return a.totals.top_count > b.totals.top_count;
  });
  list = "mbx_top_storage: ";
  for (std::size_t i = 0; i < accounts.size() && i < kTopEntries; ++i)
    list += accounts[i].name + "/" + accounts[i].totals.top_folder + "=" +
            std::to_string(accounts[i].totals.top_count) + ",\r\n\t";
  section += CloseList(std::move(list));

  std::stable_sort(aliases.begin(), aliases.end(),
                   [](const AliasStat& a, const AliasStat& b) { return a.members > b.members; });
  list = "alias_top_list: ";
  for (std::size_t i = 0; i < aliases.size() && i < kTopEntries; ++i)
    list += aliases[i].name + "/address_count=" + std::to_string(aliases[i].members) + ",\r\n\t";
  section += CloseList(std::move(list));

  // The same stat_time goes into every section of one run.
  section += "stat_time: " + std::string(stat_time) + "\r\n";
  return section;
}

}  // namespace

// For example, hour 6 gives 1, 7 gives 0, 12 gives 2 and 14 gives 0.
int StorageStatWindow(int hour) {
  if (hour >= 0 && hour <= 6) return 1;
  if (hour >= 12 && hour <= 13) return 2;
  return 0;
}

bool StorageStatDue(const platform::LocalTime& last_run, const platform::LocalTime& now) {
  const int window = StorageStatWindow(now.hour);
  if (window == 0) return false;
  const bool same_day = last_run.year == now.year && last_run.month == now.month && last_run.day == now.day;
  // Examples: a last run at 03:00 and now 12:30 on the same day are windows 1 and 2, so it is due.
  // 12:05 and 13:40 share window 2, so it is not due. Yesterday 13:00 and now 00:10 fall on
  // different dates, so it is due.
  return !same_day || StorageStatWindow(last_run.hour) != window;
}

// An empty clock is replaced by the system clock, so clock_ can always be called.
CStorageStatSchedule::CStorageStatSchedule(std::chrono::system_clock::time_point last_run, WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      last_run_(last_run) {}

CStorageStatSchedule::CStorageStatSchedule(const std::string& program_folder, WallClock clock)
    : CStorageStatSchedule(std::chrono::system_clock::time_point{}, std::move(clock)) {
  // The delegated constructor leaves last_run_ at the epoch; if the log's time cannot be read, it
  // becomes now.
  if (!ModificationTime(StorageStatLogPath(program_folder), last_run_)) last_run_ = clock_();
}

bool CStorageStatSchedule::Due() {
  const auto now = clock_();
  if (!StorageStatDue(platform::ToLocalTime(last_run_), platform::ToLocalTime(now))) return false;
  // The last run is updated before the report is written, so a failed report is not tried again
  // until the next window.
  last_run_ = now;
  return true;
}

std::string StorageStatLogPath(const std::string& program_folder) {
  return program_folder + "/log/storage_stat.log";
}

// Example: 1610612736 bytes is 1572864 KB, which gives 1G, 1536 % 1024 = 512M and 0K, so
// "1G,512M,0K". Anything under 1024 bytes shows as "0G,0M,0K".
std::string FormatStorageSize(uint64_t bytes) {
  const uint64_t kilobytes = bytes / 1024;
  return std::to_string(kilobytes / (1024 * 1024)) + "G," + std::to_string((kilobytes / 1024) % 1024) + "M," +
         std::to_string(kilobytes % 1024) + "K";
}

MailboxTotals MeasureMailbox(const std::string& folder) {
  namespace fs = std::filesystem;
  MailboxTotals totals;
  std::map<std::string, int> files_per_folder;
  std::error_code error;
  // If the folder cannot be opened, error is set, the loop does not run and the totals stay empty.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  // The walk stops at the first error, and the totals gathered so far are kept.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    totals.bytes += it->file_size(ignored);
    // For example, folder/Inbox/cur/m1 counts under "Inbox/cur". Files directly in the mailbox
    // folder give "." and add only to bytes.
    const fs::path parent = it->path().parent_path().lexically_relative(folder);
    if (parent.empty() || parent == ".") continue;
    ++files_per_folder[parent.generic_string()];
  }
  // The map runs in ascending name order and the test is a strict >, so on a tie the name that
  // sorts first wins.
  for (const auto& [name, files] : files_per_folder) {
    if (files > totals.top_count) {
      totals.top_count = files;
      totals.top_folder = name;
    }
  }
  return totals;
}

bool WriteStorageStat(CStore& store, std::string_view now_text) {
  const std::string stat_time = now_text.empty() ? platform::MailDateNow() : std::string(now_text);
  std::string report;
  CDomainCollection domains(store);
  const int count = domains.get_Count(true);
  for (int i = 0; i < count; ++i) {
    CDomain* domain = domains.get_Item(i);
    if (domain == nullptr) continue;
    const std::string section = DomainSection(*domain, stat_time);
    // Each domain's setting is written before the log file, so the settings are updated even when
    // the file write fails.
    domain->get_Config().Set("storage_stat", section);
    report += section;
    report += "\r\n";
  }
  const std::string path = StorageStatLogPath(store.ProgramFolder());
  // The log folder is made first; if that fails, the file is not attempted.
  return platform::MakeFolders(store.ProgramFolder() + "/log") && platform::WriteFileDurable(path, report);
}

int CleanLockFiles(const std::string& program_folder, std::chrono::system_clock::time_point now) {
  const std::string folder = program_folder + "/lock";
  int removed = 0;
  for (const std::string& name : platform::ListFilesWithSuffix(folder, ".dat")) {
    const std::string path = folder + "/" + name;
    std::chrono::system_clock::time_point written{};
    // A file whose time cannot be read is skipped, and only a successful unlink is counted.
    if (ModificationTime(path, written) && now - written > kLockFileAge && ::unlink(path.c_str()) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace fm
