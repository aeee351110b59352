/*
 * Sends each entry to syslog and, once OpenEventLog has named a file, also appends it to that file
 * as a timestamped line. One mutex guards both the file path and the writing, so lines from
 * different threads never interleave within this process. The file is opened again for every
 * entry.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/file_util.h"

namespace fm::platform {

namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& LogFile() {
  static std::string file;
  return file;
}

const char* TypeName(EventType type) {
  switch (type) {
    case EventType::kInformation: return "information";
    case EventType::kWarning: return "warning";
    case EventType::kError: return "error";
  }
  // Reached only for a value outside the enum, which is then logged as information.
  return "information";
}

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kInformation: return LOG_INFO;
    case EventType::kWarning: return LOG_WARNING;
    case EventType::kError: return LOG_ERR;
  }
  return LOG_INFO;
}

}  // namespace

void OpenEventLog(const char* ident, std::string file_path) {
  std::lock_guard lock(LogMutex());
  ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_MAIL);
  LogFile() = std::move(file_path);
}

std::string EventLogFile() {
  std::lock_guard lock(LogMutex());
  return LogFile();
}

void ReportEvent(EventType type, std::string_view message) {
  std::string text(message);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';

  std::lock_guard lock(LogMutex());
  ::syslog(SyslogPriority(type), "%s", text.c_str());
  if (LogFile().empty()) return;

  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(text.size() + 64);
  line += stamp;
  line += " [";
  line += TypeName(type);
  line += "] ";
  line += text;
  line += '\n';
  // Because the file is opened with O_CREAT for each entry, a file that has been moved or deleted
  // is created again at the next entry.
  UniqueFd fd(::open(LogFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode));
  if (fd) WriteAll(fd.get(), line);
}

void ReportEventF(EventType type, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // Messages longer than 2047 bytes are cut short, and the buffer always ends with a NUL.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  ReportEvent(type, buffer);
}

}  // namespace fm::platform
