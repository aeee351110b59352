#pragma once
// The protocol transcript of one session: the dialogue with "[S]" and "[C]" markers,
// buffered in memory and appended to the day's transcript file in blocks, so a busy
// server does not write the disk for every line. Owned by one session; not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

class CEventLog;

// The buffer is written out once it holds more than this.
inline constexpr std::size_t kTranscriptBlock = 20480;

class CTranscript {
 public:
  // `index` picks the file (see CEventLog::WriteTranscript). A disabled transcript
  // records nothing.
  CTranscript(CEventLog& log, int index, std::string peer_ip, bool enabled);
  // Writes what is left.
  ~CTranscript();

  CTranscript(const CTranscript&) = delete;
  CTranscript& operator=(const CTranscript&) = delete;

  bool Enabled() const { return enabled_; }
  // The session's opening: CR LF, the local time in mail-header form, CR LF.
  void Begin();
  // A line sent by the server / received from the client, as it went over the wire
  // (with its line break).
  void Server(std::string_view line);
  void Client(std::string_view line);
  // Bulk transfers are summarised instead of copied.
  void DataReceived(std::size_t bytes);
  // `pop3_terminator`: POP3 notes the ".\r\n" that ended a message it sent.
  void DataSent(std::size_t bytes, bool pop3_terminator = false);
  // Text added as it is (the anti-spam component's per-message blocks).
  void Append(std::string_view text);
  // Writes the buffer to the file and empties it.
  void Flush();

 private:
  void Line(std::string_view marker, std::string_view line);
  void FlushIfFull();

  CEventLog& log_;
  int index_;
  std::string peer_ip_;
  bool enabled_;
  std::string buffer_;
};

}  // namespace fm
