#include "net/dot_stuffing.h"

namespace fm {

void DotStuffer::Add(std::string_view data, std::string& out) {
  out.reserve(out.size() + data.size() + data.size() / 64 + 2);
  for (const char c : data) {
    if (line_start_ && c == '.') out.push_back('.');
    if (c == '\n' && !after_cr_) out.push_back('\r');
    out.push_back(c);
    after_cr_ = c == '\r';
    line_start_ = c == '\n';
  }
}

void DotStuffer::Finish(std::string& out) {
  if (!line_start_) out.append(after_cr_ ? "\n" : "\r\n");
  out.append(".\r\n");
  line_start_ = true;
  after_cr_ = false;
}

}  // namespace fm
