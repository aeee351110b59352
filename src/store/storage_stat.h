#pragma once
// The storage statistics report ("<program folder>/log/storage_stat.log", and each
// domain's section also as the domain setting "storage_stat"), when it is due, and the
// cleanup of old lock marker files.
//
// The report runs at most twice a day, in quiet hours: once between 00:00 and 06:59 and
// once between 12:00 and 13:59 local time; never from 07:00 to 11:59 nor from 14:00 on.
//
// Mailbox totals are measured from the files under each account's mailbox folder (every
// file's size; "messages" are the files of each sub-folder, at any depth). The index files
// the mailbox classes will keep are counted as well; when those classes exist, the totals
// will come from their indexes instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/time_format.h"

namespace fm {

class CStore;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Which window a local hour belongs to: 1 for 00-06, 2 for 12-13, 0 for the hours in
// which the report never runs.
int StorageStatWindow(int hour);

// Whether the report is due at `now` given the time of the last run: `now` lies in a
// window and the last run was on another date or in another window.
bool StorageStatDue(const platform::LocalTime& last_run, const platform::LocalTime& now);

class CStorageStatSchedule {
 public:
  // The last run is taken from the modification time of storage_stat.log, or is "now"
  // when the file is missing (so a fresh server waits for the next window). `clock`
  // defaults to the system clock; tests pass their own.
  explicit CStorageStatSchedule(const std::string& program_folder, WallClock clock = {});
  CStorageStatSchedule(std::chrono::system_clock::time_point last_run, WallClock clock);

  // True when the report is due now; the last run then becomes now.
  bool Due();
  std::chrono::system_clock::time_point LastRun() const { return last_run_; }

 private:
  WallClock clock_;
  std::chrono::system_clock::time_point last_run_;
};

std::string StorageStatLogPath(const std::string& program_folder);

// "%dG,%dM,%dK" of a byte count: kilobytes carried into megabytes and gigabytes by 1024.
std::string FormatStorageSize(uint64_t bytes);

struct MailboxTotals {
  uint64_t bytes = 0;
  std::string top_folder = "Inbox";  // the sub-folder holding the most files
  int top_count = 0;
};
// Measures a mailbox folder as described above; a missing folder is empty.
MailboxTotals MeasureMailbox(const std::string& folder);

// Writes the report for every domain (ascending) and stores each section. `now_text` is
// the "stat_time" value; empty means the current local time as a mail date. False when
// the report file could not be written.
bool WriteStorageStat(CStore& store, std::string_view now_text = {});

// Deletes "<program folder>/lock/*.dat" files last modified more than 7 days before
// `now` (Linux does not reliably keep creation times; lock files are written once).
// Returns how many were deleted.
int CleanLockFiles(const std::string& program_folder,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace fm
