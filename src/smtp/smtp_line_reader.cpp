#include "smtp/smtp_line_reader.h"

#include "core/text_util.h"

namespace fm {

SmtpLineReader::Result SmtpLineReader::NextLine(std::string& line) {
  const std::size_t end = buffer_.find("\r\n");
  if (end == std::string::npos) {
    // A CR at the end may be the first half of the line break.
    const std::size_t text = buffer_.size() - (buffer_.ends_with('\r') ? 1 : 0);
    return text < kMaxCommandLine ? Result::kNeedMore : Result::kTooLong;
  }
  // The same limit whether the line break came in the same packet or a later one.
  if (end >= kMaxCommandLine) return Result::kTooLong;
  line.assign(buffer_, 0, end + 2);
  buffer_.erase(0, end + 2);
  return Result::kLine;
}

SmtpCommandLine SplitCommandLine(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  const std::size_t blank = line.find(' ');
  SmtpCommandLine out;
  out.verb = line.substr(0, blank);
  if (blank != std::string_view::npos) out.argument = TrimView(line.substr(blank + 1), " \t");
  return out;
}

}  // namespace fm
