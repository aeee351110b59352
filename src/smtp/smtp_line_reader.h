#pragma once
// Cuts what an SMTP client sends into command lines. Bytes that arrive behind a complete
// line (a client pipelining several commands in one packet) stay buffered for the next
// command, so nothing is lost however the client's writes are split. A line of
// kMaxCommandLine bytes or more (its CR LF not counted) ends the session, however it was
// split into packets.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace fm {

// A command line holds fewer bytes than this, its CR LF not counted.
inline constexpr std::size_t kMaxCommandLine = 1025;

class SmtpLineReader {
 public:
  enum class Result { kLine, kNeedMore, kTooLong };

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line, CR LF included; kTooLong for a line of kMaxCommandLine bytes
  // or more, ended or not.
  Result NextLine(std::string& line);
  // Hands over everything buffered (the start of message data sent right behind DATA).
  std::string TakeBuffered() { return std::exchange(buffer_, std::string()); }
  // Drops everything buffered: what a client sent before TLS started must not count as
  // sent under TLS.
  void Clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

// A command line split into its verb and its argument: the verb is the text up to the
// first blank, the argument the rest trimmed of blanks and tabs. The line break is cut off
// first.
struct SmtpCommandLine {
  std::string_view verb;
  std::string_view argument;
};
SmtpCommandLine SplitCommandLine(std::string_view line);

}  // namespace fm
