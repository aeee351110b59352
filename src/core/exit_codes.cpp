/*
 * Maps each ExitReason to its historic code, the exit status the process really ends with and a
 * meaning text, all held in one fixed table. ExitInfo looks entries up by reason and
 * DescribeExitStatus by status. EndProcess takes the entry for its reason, writes one or two error
 * events and leaves through _exit with that entry's status.
 */
#include "core/exit_codes.h"

#include <unistd.h>

#include <array>

#include "platform/event_log.h"

namespace fm {

namespace {

// Statuses stay below 126 so they never look like a shell's "not executable" (126),
// "not found" (127) or "killed by signal" (128 + n) statuses.
constexpr std::array<ExitCodeInfo, 12> kTable{{
    {ExitReason::kMemoryWhileIdle, 3333, 33, "idle and resident memory over the first limit"},
    {ExitReason::kMemoryDeliveryIdle, 88888, 88,
     "no control client, delivery idle and resident memory over the second limit"},
    {ExitReason::kHandleLimit1, 0, 61, "idle and open descriptors over the first limit"},
    {ExitReason::kHandleLimit2, 0, 62, "no control client and open descriptors over the second limit"},
    {ExitReason::kHandleLimit3, 0, 63, "open descriptors over the third limit"},
    {ExitReason::kDeadSockets, 4444, 44, "too many dead connections or too many files in a queue folder"},
    {ExitReason::kQueueFolderFull, 4444, 44, "too many dead connections or too many files in a queue folder"},
    {ExitReason::kConnectionLimit, 4445, 45, "a service's connection count over its clearat value"},
    {ExitReason::kDeadLock, 5555, 55, "a lock held too long (dead-lock)"},
    {ExitReason::kRemovalListFull, 1722, 72, "the deferred-removal list reached 50 entries"},
    {ExitReason::kFlagTableFull, 1723, 73, "the message-flag table was full"},
    {ExitReason::kStatusFileLocked, 2222, 22, "a folder status file stayed locked"},
}};

}  // namespace

// A linear scan over twelve entries; a reason with no entry would get the first one,
// kMemoryWhileIdle.
const ExitCodeInfo& ExitInfo(ExitReason reason) {
  for (const auto& info : kTable)
    if (info.reason == reason) return info;
  return kTable.front();
}

std::string_view DescribeExitStatus(int status) {
  if (status == 0) return "normal end";
  // kDeadSockets and kQueueFolderFull share status 44 and its text, so the first hit answers for
  // both; a status such as 1 or 137 matches nothing.
  for (const auto& info : kTable)
    if (info.status == status) return info.meaning;
  return "unexpected failure";
}

void EndProcess(ExitReason reason, std::string_view message, int code) {
  const ExitCodeInfo& info = ExitInfo(reason);
  // The handle limits carry code 0 in the table, so their callers pass the measured count:
  // EndProcess(kHandleLimit2, "", 9000) reports code 9000 with exit status 62.
  if (code == 0) code = info.code;
  if (!message.empty()) platform::ReportEvent(platform::EventType::kError, message);
  platform::ReportEventF(platform::EventType::kError, "process ends with code %d (exit status %d): %s",
                         code, info.status, info.meaning);
  ::_exit(info.status);
}

}  // namespace fm
