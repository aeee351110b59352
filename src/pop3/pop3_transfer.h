#pragma once
// Sending a stored message as a POP3 multi-line reply (RETR, TOP): the file read in blocks,
// every line that begins with "." sent with one more "." (RFC 1939), and the end line
// after it. TOP stops after the header, the blank line and the asked number of body lines,
// and shows the stored flag digits of the first line as "00001".

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace fm {

class Pop3Transfer {
 public:
  // Opens the message file; `top_lines` below 0 sends the whole message. False when the
  // file cannot be opened.
  bool Open(const std::string& path, long long top_lines);

  // The next piece of the reply, at most about one block; the last piece ends with the end
  // line. False on a read error (the reply cannot be finished).
  bool Next(std::string& out);
  bool Done() const { return done_; }
  // Bytes of the file sent so far.
  std::uint64_t FileBytes() const { return file_bytes_; }

 private:
  // Appends the line-stuffed copy of `data` to `out`; stops early (setting done_) when the
  // TOP budget is spent. Returns the bytes of `data` consumed.
  std::size_t Stuff(std::string_view data, std::string& out);
  void Finish(std::string& out);

  platform::UniqueFd fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;  // of the file when it was opened
  std::uint64_t file_bytes_ = 0;
  bool top_ = false;
  long long body_lines_left_ = 0;
  bool in_body_ = false;
  bool line_start_ = true;
  bool line_has_text_ = false;  // the current line holds more than CR and LF so far
  bool first_line_ = true;
  bool done_ = false;
};

}  // namespace fm
