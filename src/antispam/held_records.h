#pragma once
// Held-message records: the files in "pending" under the program folder, one for each
// sender and recipient whose mail waits in the recipient's Junk folder for the sender's
// confirmation. A record's name is the held message's queue name (so its age can be read
// from it), "." and a per-worker counter, then "." and 20 random digits: the arrival time
// and the counter are easy to guess, and the name is all that the unauthenticated
// confirmation link needs to release the mail. Records written before the random part
// existed (two parts) are still read and released.
//
// Thread-safety: free functions over files; a record is written once and then only read
// or deleted.

#include <string>
#include <string_view>
#include <vector>

namespace fm {

struct HeldRecord {
  std::string name;
  std::string from;           // the sender asked to confirm
  std::string to;             // the recipient's account address
  long long held_since = -1;  // the queue time in the name; -1 when it carries none
};

// A new record name for the message queued as `queue_name`.
std::string NewHeldRecordName(std::string_view queue_name, int counter);

// Whether `name` can be a record's name: digits and single dots only, so that a name taken
// from a forged address cannot reach another file.
bool IsHeldRecordName(std::string_view name);

std::string HeldRecordPath(const std::string& program_folder, std::string_view name);

// The "from" and "to" values of the record file at `path`; false when it cannot be read
// or lacks one.
bool ReadHeldRecord(const std::string& path, std::string& from, std::string& to);

// Writes the record file durably (the "pending" folder is made when missing).
bool WriteHeldRecord(const std::string& program_folder, std::string_view name, std::string_view from,
                     std::string_view to);

// The time a queue name ("0YYYYMMDDhhmmss...") carries, or -1.
long long QueueNameTime(std::string_view name);

// Every readable record, oldest first.
std::vector<HeldRecord> ListHeldRecords(const std::string& program_folder);

}  // namespace fm
