/*
 * Turns the raw bytes a client sends into IMAP commands. The mode_ field drives Next: kLine reads
 * a command line, kInlineLiteral gathers a literal into the arguments, kAppendLiteral leaves an
 * APPEND literal for TakeLiteral to drain in pieces, and kSkipLiteral and kSkipLine throw away the
 * rest of an abandoned command. While started_ is set, the line after a literal continues the same
 * command. Abandon and Clear reset this state: Abandon keeps the buffer, Clear drops it.
 */
#include "imap4/imap_command_reader.h"

#include <algorithm>
#include <optional>

#include "core/text_util.h"
#include "imap4/imap_arguments.h"

namespace fm {
namespace {

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

// The next blank-separated word of `text`, which loses it.
std::string_view TakeWord(std::string_view& text) {
  text = TrimView(text, " \t");
  const std::size_t end = text.find_first_of(" \t");
  const std::string_view word = text.substr(0, end);
  // When no blank follows, the rest is empty and the whole text was the word.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  return word;
}

}  // namespace

ImapCommandReader::Result ImapCommandReader::Next() {
  for (;;) {
    switch (mode_) {
      case Mode::kLine: {
        const Result result = TakeLine();
        // A synchronizing literal returns kContinue so the caller can send "+". A
        // non-synchronizing one is already on its way, so the loop reads it at once.
        if (result != Result::kContinue || mode_ != Mode::kInlineLiteral || !non_synchronizing_)
          return result;
        break;  // a literal sent without waiting: read it at once
      }
      case Mode::kInlineLiteral: {
        // The whole literal must be buffered; for example, {5} with 3 bytes waits for more.
        if (buffer_.size() < literal_remaining_) return Result::kNeedMore;
        const auto size = static_cast<std::size_t>(literal_remaining_);
        command_.arguments.push_back({buffer_.substr(0, size), true});
        buffer_.erase(0, size);
        literal_remaining_ = 0;
        mode_ = Mode::kLine;
        break;
      }
      case Mode::kAppendLiteral:
        // TakeLiteral drains the APPEND bytes. Once none remain, the rest of the command line is
        // read as usual.
        if (literal_remaining_ > 0) return Result::kNeedMore;
        mode_ = Mode::kLine;
        break;
      case Mode::kSkipLiteral: {
        // Discards what is buffered, up to the remainder. With 10 remaining and 4 buffered, 4 go
        // and 6 still need to arrive.
        const auto skipped =
            static_cast<std::size_t>(std::min<std::uint64_t>(literal_remaining_, buffer_.size()));
        buffer_.erase(0, skipped);
        literal_remaining_ -= skipped;
        if (literal_remaining_ > 0) return Result::kNeedMore;
        mode_ = Mode::kSkipLine;
        break;
      }
      case Mode::kSkipLine: {
        const std::size_t end = buffer_.find('\n');
        // With no line end yet, everything buffered belongs to the skipped line and is dropped.
        if (end == std::string::npos) {
          buffer_.clear();
          return Result::kNeedMore;
        }
        std::string_view line(buffer_.data(), end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        bool non_synchronizing = false;
        const std::optional<std::uint64_t> more = LiteralAnnouncement(line, &non_synchronizing);
        buffer_.erase(0, end + 1);
        // A further non-synchronizing literal on a skipped line is sent without waiting, so it is
        // skipped too. A synchronizing one never comes, so the line ends the command.
        if (more && non_synchronizing) {
          literal_remaining_ = *more;
          mode_ = Mode::kSkipLiteral;
        } else {
          mode_ = Mode::kLine;
          started_ = false;
        }
        break;
      }
    }
  }
}

ImapCommandReader::Result ImapCommandReader::TakeLine() {
  const std::size_t end = buffer_.find('\n');
  // A partial line of kMaxImapLine bytes or more is refused before its end arrives.
  if (end == std::string::npos) return buffer_.size() >= kMaxImapLine ? Result::kTooLong : Result::kNeedMore;
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  if (line.ends_with('\r')) line.pop_back();
  if (line.size() >= kMaxImapLine) return Result::kTooLong;

  bool non_synchronizing = false;
  const std::optional<std::uint64_t> size = LiteralAnnouncement(line, &non_synchronizing);
  std::string_view text = line;
  // Only the text before "{" becomes arguments; the announcement is rebuilt separately into
  // logged.
  if (size) text = text.substr(0, text.rfind('{'));
  if (started_) {
    command_.logged.append(text);
    AddArguments(text);
  } else {
    StartCommand(text);
  }
  if (!size) {
    started_ = false;
    return Result::kCommand;
  }
  // Each command's literal count is capped, and StartCommand resets it.
  if (++literals_ > kMaxImapLiterals) return Result::kTooLong;
  std::string announced = "{";
  announced.append(std::to_string(*size)).append(non_synchronizing ? "+}" : "}");
  command_.logged += announced;
  literal_size_ = *size;
  literal_remaining_ = *size;
  non_synchronizing_ = non_synchronizing;
  // The APPEND literal's bytes never become an argument; its announcement is a placeholder
  // argument, and the bytes stream through TakeLiteral.
  if (command_.verb == "APPEND" && !command_.arguments.empty()) {
    command_.arguments.push_back({announced, false});
    mode_ = Mode::kAppendLiteral;
    return Result::kAppendLiteral;
  }
  // Other literals over kMaxInlineLiteral are refused before any of their bytes are buffered.
  if (*size > kMaxInlineLiteral) return Result::kLiteralTooLarge;
  mode_ = Mode::kInlineLiteral;
  return Result::kContinue;
}

void ImapCommandReader::StartCommand(std::string_view line) {
  command_ = ImapCommand();
  command_.logged = std::string(line);
  literals_ = 0;
  started_ = true;
  command_.tag = std::string(TakeWord(line));
  // The tag keeps its case, and only the verb is uppercased for matching.
  command_.verb = UpperAscii(TakeWord(line));
  AddArguments(line);
}

void ImapCommandReader::AddArguments(std::string_view text) {
  for (std::string& argument : SplitImapArguments(text))
    command_.arguments.push_back({std::move(argument), false});
}

std::string ImapCommandReader::TakeLiteral() {
  // Outside an APPEND literal, nothing is handed out.
  if (mode_ != Mode::kAppendLiteral) return {};
  // Hands out what is buffered, but never more than the literal's remaining bytes, so the command
  // line that follows stays in buffer_.
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(literal_remaining_, buffer_.size()));
  std::string piece = buffer_.substr(0, size);
  buffer_.erase(0, size);
  literal_remaining_ -= size;
  return piece;
}

void ImapCommandReader::Abandon() {
  command_ = ImapCommand();
  started_ = false;
  // A non-synchronizing literal's bytes are coming anyway and must be skipped. A synchronizing one
  // was never requested, so its remainder is cleared.
  if (non_synchronizing_ && literal_remaining_ > 0) {
    mode_ = Mode::kSkipLiteral;
  } else {
    mode_ = Mode::kLine;
    literal_remaining_ = 0;
  }
}

void ImapCommandReader::Clear() {
  // Unlike Abandon, this also drops buffered bytes, and no literal is skipped afterwards.
  buffer_.clear();
  command_ = ImapCommand();
  mode_ = Mode::kLine;
  started_ = false;
  literal_remaining_ = 0;
}

}  // namespace fm
