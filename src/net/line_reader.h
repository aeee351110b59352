#pragma once
// Cuts what a client sends into command lines, for the line-based services (SMTP, POP3).
// Bytes that arrive behind a complete line (a client pipelining several commands in one
// packet) stay buffered for the next command, so nothing is lost however the client's
// writes are split. A line at or above the service's limit (its CR LF not counted) is
// refused, however it was split into packets.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace fm {

class CommandLineReader {
 public:
  enum class Result { kLine, kNeedMore, kTooLong };

  // Lines hold fewer bytes than `max_line`, their CR LF not counted.
  explicit CommandLineReader(std::size_t max_line) : max_line_(max_line) {}

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete line, CR LF included; kTooLong for a line of max_line bytes or more,
  // ended or not.
  Result NextLine(std::string& line);
  // Hands over everything buffered (the start of message data sent right behind DATA).
  std::string TakeBuffered() { return std::exchange(buffer_, std::string()); }
  // Drops everything buffered: what a client sent before TLS started must not count as
  // sent under TLS.
  void Clear() { buffer_.clear(); }

 private:
  std::size_t max_line_;
  std::string buffer_;
};

// A command line split into its verb and its argument: the verb is the text up to the
// first of `separators`, the argument the rest trimmed of blanks and tabs. The line break
// is cut off first.
struct CommandLine {
  std::string_view verb;
  std::string_view argument;
};
CommandLine SplitCommandLine(std::string_view line, std::string_view separators = " ");

}  // namespace fm
