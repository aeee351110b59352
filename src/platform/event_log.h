#pragma once
// The system event log: entries an operator should see even when no journal is enabled
// (start-up facts, resource limits that end the process, missing facilities). Each entry
// goes to syslog(3) under the process's ident and is appended as one line to
// "<program folder>/log/events.log", which tests and operators read without syslog.

#include <string>
#include <string_view>

namespace fm::platform {

enum class EventType { kInformation, kWarning, kError };

// Sets the syslog ident ("FerrymailSvr", "ferrymail-supervisor") and the file that gets
// a copy of every entry. Call once, before other threads write events; until then
// entries go to syslog with the default ident and to no file.
void OpenEventLog(const char* ident, std::string file_path);

// Writes one entry. Line breaks inside the message are replaced by blanks so that one
// entry stays one line. Thread-safe; never throws; failures to write are ignored.
void ReportEvent(EventType type, std::string_view message);

// Convenience for printf-style messages.
void ReportEventF(EventType type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The file entries are copied to ("" before OpenEventLog).
std::string EventLogFile();

}  // namespace fm::platform
