#pragma once
// The transmission form of a message in SMTP DATA: every line ends in CR LF (a bare LF
// from a dropped-in file gets its CR), a line that begins with "." gets one more ".", and
// the end mark "." CR LF follows the last line. Fed in blocks of any size, so a message
// of any length streams through without a second copy.

#include <string>
#include <string_view>

namespace fm {

class DotStuffer {
 public:
  // Appends the transmission form of `data`, the next bytes of the message, to `out`.
  void Add(std::string_view data, std::string& out);
  // Appends the end mark, after a CR LF of its own when the message did not end a line.
  void Finish(std::string& out);

 private:
  bool line_start_ = true;
  bool after_cr_ = false;
};

}  // namespace fm
