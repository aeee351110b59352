/*
 * Writes the trace file of one operation. Begin names the file with a fresh GUID and writes a
 * header, each entry method formats a time-stamped entry that Write appends by reopening the file,
 * and Remove deletes it. An empty path_ is the shared "off" state: a failed Begin and Remove both
 * clear it, so every writer returns at once without formatting. has_error_ is only ever set, by
 * either Error overload, and Remove does not reset it.
 */
#include "core/debug_track.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/hex.h"
#include "platform/time_format.h"

namespace fm {

namespace {

// Time of day to the millisecond, zero-padded: 9:05:03 and 7 ms give "09:05:03.007".
std::string Clock() {
  const platform::LocalTime now = platform::NowLocal();
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", now.hour, now.minute, now.second, now.millisecond);
  return text;
}

// Only CR and LF at the two ends are removed, so the entry ends with Entry's own single CR LF;
// line breaks inside the text stay.
std::string_view TrimLineBreaks(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string NewGuidText() {
  std::string bytes = platform::RandomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = platform::HexUpper(bytes);
  std::string guid = "{";
  // HexUpper gives 32 digits for the 16 bytes; a dash before digits 8, 12, 16 and 20 groups them
  // 8-4-4-4-12.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) guid += '-';
    guid += hex[i];
  }
  guid += '}';
  return guid;
}

bool CDebugTrack::Begin(const std::string& folder) {
  // The random name keeps tracks begun in the same folder apart; on failure path_ is cleared so
  // every later call does nothing.
  path_ = folder + "/" + NewGuidText() + ".tmp.txt";
  platform::UniqueFd fd = platform::CreateNewFile(path_);
  if (!fd) {
    path_.clear();
    return false;
  }
  const platform::LocalTime now = platform::NowLocal();
  char date[128];
  std::snprintf(date, sizeof date, "#Date: %04d-%02d-%02d %02d:%02d:%02d.%03d, ThreadId=%d\r\n", now.year,
                now.month, now.day, now.hour, now.minute, now.second, now.millisecond,
                platform::CurrentThreadId());
  std::string header;
  header.reserve(8192);
  header += "\r\n#Version: FMS Debug Track Logger 1.0.0.6\r\n";
  header += date;
  header.append(76, '=');
  header += "\r\n";
  platform::WriteAll(fd.get(), header);
  return true;
}

void CDebugTrack::Write(std::string_view text) {
  if (path_.empty()) return;
  // Each entry opens, appends and closes, so nothing waits in the process between entries, and
  // O_CREAT brings the file back if it was deleted meanwhile.
  platform::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kPrivateFileMode));
  if (fd) platform::WriteAll(fd.get(), text);
}

void CDebugTrack::Entry(std::string_view level, std::string_view text) {
  // Most deliveries run with the trace off: no clock reading or formatting for nothing.
  if (path_.empty()) return;
  std::string entry = Clock();
  entry += " [";
  entry += level;
  entry += "] ";
  entry += TrimLineBreaks(text);
  entry += "\r\n";
  Write(entry);
}

void CDebugTrack::Info(std::string_view text) {
  if (path_.empty()) return;
  std::string entry = Clock();
  entry += " [Info]\r\n";
  entry += text;
  entry += "[/Info]\r\n";
  Write(entry);
}

void CDebugTrack::Verbose(std::string_view text) { Entry("Verbose", text); }

void CDebugTrack::Error(std::string_view text) {
  has_error_ = true;
  Entry("Error", text);
}

void CDebugTrack::Error(uint32_t code, std::string_view text, std::string_view description) {
  Error(text);
  char head[32];
  std::snprintf(head, sizeof head, "[ErrorCode] 0x%08x: ", code);
  std::string line = head;
  line += description;
  std::string block = line;
  block += "\r\n";
  // The row of asterisks is one longer than the code line: a 30-character line gets 31.
  block.append(line.size() + 1, '*');
  block += "\r\n";
  Write(block);
}

void CDebugTrack::Remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace fm
