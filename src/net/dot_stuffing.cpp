#include "net/dot_stuffing.h"

namespace fm {

void DotStuffer::Add(std::string_view data, std::string& out) {
  out.reserve(out.size() + data.size() + data.size() / 64 + 2);
  // Whole lines are copied at once: only a line's first byte and its end need a look.
  std::size_t at = 0;
  while (at < data.size()) {
    if (line_start_ && data[at] == '.') out.push_back('.');
    const std::size_t eol = data.find('\n', at);
    if (eol == std::string_view::npos) {
      out.append(data.substr(at));
      after_cr_ = data.back() == '\r';
      line_start_ = false;
      return;
    }
    const bool has_cr = eol > at ? data[eol - 1] == '\r' : after_cr_;
    out.append(data.substr(at, eol - at));
    out.append(has_cr ? "\n" : "\r\n");
    after_cr_ = false;
    line_start_ = true;
    at = eol + 1;
  }
}

void DotStuffer::Finish(std::string& out) {
  if (!line_start_) out.append(after_cr_ ? "\n" : "\r\n");
  out.append(".\r\n");
  line_start_ = true;
  after_cr_ = false;
}

}  // namespace fm
