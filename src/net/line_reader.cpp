#include "net/line_reader.h"

#include "core/text_util.h"

namespace fm {

CommandLineReader::Result CommandLineReader::NextLine(std::string& line) {
  const std::size_t end = buffer_.find("\r\n");
  if (end == std::string::npos) {
    // A CR at the end may be the first half of the line break.
    const std::size_t text = buffer_.size() - (buffer_.ends_with('\r') ? 1 : 0);
    return text < max_line_ ? Result::kNeedMore : Result::kTooLong;
  }
  // The same limit whether the line break came in the same packet or a later one.
  if (end >= max_line_) return Result::kTooLong;
  line.assign(buffer_, 0, end + 2);
  buffer_.erase(0, end + 2);
  return Result::kLine;
}

CommandLine SplitCommandLine(std::string_view line, std::string_view separators) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  const std::size_t blank = line.find_first_of(separators);
  CommandLine out;
  out.verb = line.substr(0, blank);
  if (blank != std::string_view::npos) out.argument = TrimView(line.substr(blank + 1), " \t");
  return out;
}

}  // namespace fm
