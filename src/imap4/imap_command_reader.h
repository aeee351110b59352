#pragma once
// Gathers IMAP4 commands from what a client sends: a command is a line that may be
// continued by literals ("{n}" at the end of a line, then n raw bytes, then more line), and
// clients send user names, passwords and folder names as literals whenever they hold
// anything unusual. A literal becomes one argument of the command as it was sent.
//
// The message literal of APPEND can be large, so it is not gathered: the reader stops in
// front of it and hands its bytes over piece by piece (TakeLiteral), and the session
// writes them to a file.
//
// Limits: a line of kMaxImapLine bytes or more without its end is refused (the session
// closes: no client sends such lines), and so is a command with more than kMaxImapLiterals
// literals. A literal inside a command may hold at most kMaxInlineLiteral bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

inline constexpr std::size_t kMaxImapLine = 2048;
inline constexpr std::uint64_t kMaxInlineLiteral = 65536;
inline constexpr std::size_t kMaxImapLiterals = 64;

struct ImapArgument {
  std::string text;      // as sent: a quoted string keeps its quotes
  bool literal = false;  // the bytes of a literal, never unquoted
};

struct ImapCommand {
  std::string tag;
  std::string verb;  // upper-cased
  std::vector<ImapArgument> arguments;
  std::string logged;  // the command as the journals may show it: literals as "{n}"
};

class ImapCommandReader {
 public:
  enum class Result {
    kNeedMore,        // the command is not complete yet
    kCommand,         // command() holds a whole command
    kContinue,        // a literal was announced: the client waits for "+" before sending it
    kAppendLiteral,   // APPEND's message literal comes next: LiteralSize() bytes for TakeLiteral
    kTooLong,         // a line of kMaxImapLine or more, or too many literals: end the session
    kLiteralTooLarge  // an inline literal above kMaxInlineLiteral: refuse the command
  };

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  Result Next();

  // The command gathered so far; whole after kCommand, up to the literal after
  // kAppendLiteral and kLiteralTooLarge.
  const ImapCommand& command() const { return command_; }

  // After kAppendLiteral: the announced size, and whether the client sends it without
  // waiting for "+" ("{n+}").
  std::uint64_t LiteralSize() const { return literal_size_; }
  bool NonSynchronizing() const { return non_synchronizing_; }

  // Hands over buffered bytes of the message literal, at most what remains of it; empty
  // when more must be received. Once the whole literal was taken, Next() goes on with the
  // rest of the command line and yields the APPEND command.
  std::string TakeLiteral();
  std::uint64_t LiteralRemaining() const { return literal_remaining_; }

  // Gives up the command being gathered after kAppendLiteral or kLiteralTooLarge. A client
  // that waits for "+" sends nothing more of it; one that did not wait has its literal and
  // the rest of its line skipped.
  void Abandon();

  // Drops everything: what a client sent before TLS started must not count as sent under it.
  void Clear();

 private:
  enum class Mode { kLine, kInlineLiteral, kAppendLiteral, kSkipLiteral, kSkipLine };

  Result TakeLine();
  void StartCommand(std::string_view line);
  void AddArguments(std::string_view text);

  std::string buffer_;
  Mode mode_ = Mode::kLine;
  bool started_ = false;  // the tag and verb of the command were read
  ImapCommand command_;
  std::uint64_t literal_size_ = 0;
  std::uint64_t literal_remaining_ = 0;
  bool non_synchronizing_ = false;
  std::size_t literals_ = 0;
};

}  // namespace fm
