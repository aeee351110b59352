#pragma once
// Why the server ends itself. The server has no orderly shutdown: when a resource limit
// is passed it ends the process and the supervisor starts it again, and start-up repairs
// what was left behind. Each reason has the historic code operators know (3333, 4444, ...)
// and, because a Linux exit status keeps only 8 bits, a distinct small status that the
// supervisor sees. docs/exit-codes.md lists the table.

#include <string_view>

namespace fm {

enum class ExitReason {
  kMemoryWhileIdle,        // 3333
  kMemoryDeliveryIdle,     // 88888
  kHandleLimit1,           // the handle count, first limit
  kHandleLimit2,           // the handle count, second limit
  kHandleLimit3,           // the handle count, third limit
  kDeadSockets,            // 4444
  kQueueFolderFull,        // 4444
  kConnectionLimit,        // 4445
  kDeadLock,               // 5555
  kRemovalListFull,        // 1722
  kFlagTableFull,          // 1723
  kStatusFileLocked,       // 2222
};

struct ExitCodeInfo {
  ExitReason reason;
  int code;            // the historic code; 0 where the code is a measured count
  int status;          // what the process really exits with
  const char* meaning;
};

const ExitCodeInfo& ExitInfo(ExitReason reason);

// The meaning of an exit status as the supervisor sees it: the table's text for the
// server's own statuses, "normal end" for 0, a generic text otherwise.
std::string_view DescribeExitStatus(int status);

// Ends the process at once with the status of `reason`. `message` (when not empty) is
// written as an error event first, then a line naming the code and status. `code` is the
// historic code to report (the handle count for the handle limits); 0 takes the table's.
[[noreturn]] void EndProcess(ExitReason reason, std::string_view message, int code = 0);

}  // namespace fm
