/*
 * Produces the POP3 multi-line reply for one stored message, piece by piece: Open records the file
 * and whether TOP applies, then each Next reads up to one block at the current offset, passes it
 * through Stuff for dot-stuffing and the TOP line budget, and adds the end line through Finish on
 * the last piece. Line state is kept across calls, so a line split between two blocks is stuffed
 * and counted once.
 */
#include "pop3/pop3_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file_util.h"

namespace fm {
namespace {

constexpr std::size_t kBlock = 65536;
constexpr std::string_view kParserField = "X-Mime-Parser";
constexpr std::string_view kFlagsKey = "flags=\"";
constexpr std::string_view kTopFlags = "00001";

}  // namespace

bool Pop3Transfer::Open(const std::string& path, long long top_lines) {
  fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // -1 (RETR) turns TOP handling off; 0 or more is the number of body lines.
  top_ = top_lines >= 0;
  body_lines_left_ = top_lines;
  struct stat info {};
  if (!fd_ || fstat(fd_.get(), &info) != 0) return false;
  // The size at open time decides when the last piece ends; bytes added to the file later are not
  // sent.
  size_ = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool Pop3Transfer::Next(std::string& out) {
  out.clear();
  std::string block;
  if (!platform::ReadAt(fd_.get(), offset_, kBlock, block)) return false;
  // Zero bytes read means end of file: the piece holds only the end line.
  if (block.empty()) {
    Finish(out);
    return true;
  }
  const std::size_t used = Stuff(block, out);
  // Advances by what Stuff consumed, which is less than the block when TOP stops mid-block.
  offset_ += used;
  file_bytes_ += used;
  // The end line goes with the last block: sent on its own, those few bytes would wait for
  // the client's delayed acknowledgement before the next command could come.
  if (done_ || offset_ >= size_) Finish(out);
  return true;
}

std::size_t Pop3Transfer::Stuff(std::string_view data, std::string& out) {
  out.reserve(out.size() + data.size() + data.size() / 64);
  std::size_t at = 0;
  while (at < data.size()) {
    // line_start_ survives across blocks, so a line beginning with "." gets one extra "." even
    // when the previous block ended just before it.
    if (line_start_ && data[at] == '.') out.push_back('.');
    const std::size_t eol = data.find('\n', at);
    const std::size_t end = eol == std::string_view::npos ? data.size() : eol + 1;
    std::string_view piece = data.substr(at, end - at);
    std::string rewritten;
    // Under TOP, a first line that starts with the X-Mime-Parser field has the five characters
    // after flags=" replaced with the fixed digits, but only when all five are present.
    if (top_ && first_line_ && line_start_ && piece.starts_with(kParserField)) {
      rewritten = piece;
      const std::size_t flags = rewritten.find(kFlagsKey);
      if (flags != std::string::npos && flags + kFlagsKey.size() + kTopFlags.size() <= rewritten.size())
        rewritten.replace(flags + kFlagsKey.size(), kTopFlags.size(), kTopFlags);
      piece = rewritten;
    }
    out.append(piece);
    at = end;
    // A line counts as blank only if, across all its pieces, it held nothing but CR and LF.
    const bool text = line_has_text_ || piece.find_first_not_of("\r\n") != std::string_view::npos;
    if (eol == std::string_view::npos) {
      line_start_ = false;
      line_has_text_ = text;
      continue;
    }
    // A whole line has gone out.
    const bool blank = !text;
    line_start_ = true;
    line_has_text_ = false;
    first_line_ = false;
    if (!top_) continue;
    if (in_body_) {
      --body_lines_left_;
    } else if (blank) {
      in_body_ = true;
    }
    // For TOP 1 2 the header and blank line pass, then two body lines bring the budget from 2 to 0
    // and sending stops; with a count of 0 it stops right after the blank line.
    if (in_body_ && body_lines_left_ <= 0) {
      done_ = true;
      return at;
    }
  }
  return at;
}

void Pop3Transfer::Finish(std::string& out) {
  // A file that does not end in a line break gets CR LF first, so "bye" becomes "bye\r\n.\r\n".
  out.append(line_start_ ? ".\r\n" : "\r\n.\r\n");
  done_ = true;
}

}  // namespace fm
