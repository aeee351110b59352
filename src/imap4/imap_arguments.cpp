#include "imap4/imap_arguments.h"

namespace fm {
namespace {

constexpr std::string_view kOpeners = "\"([{<";
constexpr std::string_view kClosers = "\")]}>";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Scan {
  std::size_t end = 0;  // one past the last character looked at
  bool closed = true;   // every group opened was closed again
};

// Reads the argument starting at `start` up to a blank outside any group; with
// `first_group_only` it stops right after the group opened at `start` closes. The stack of
// expected closers keeps this linear: every character is looked at once, and a closer that
// does not match the innermost group is an ordinary character, so a stray ")" cannot end a
// "[" group early.
Scan ScanArgument(std::string_view text, std::size_t start, bool first_group_only) {
  std::string closers;
  std::size_t at = start;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (!closers.empty() && closers.back() == '"') {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        closers.pop_back();
        if (closers.empty() && first_group_only) return {at + 1, true};
      }
      continue;
    }
    if (closers.empty() && IsBlank(c)) break;
    if (const std::size_t kind = kOpeners.find(c); kind != std::string_view::npos) {
      closers.push_back(kClosers[kind]);
    } else if (!closers.empty() && c == closers.back()) {
      closers.pop_back();
      if (closers.empty() && first_group_only) return {at + 1, true};
    }
  }
  return {at < text.size() ? at : text.size(), closers.empty()};
}

}  // namespace

std::vector<std::string> SplitImapArguments(std::string_view text, std::size_t max_arguments) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (arguments.size() < max_arguments) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    if (at == text.size()) break;
    const std::size_t end = ScanArgument(text, at, false).end;
    arguments.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return arguments;
}

std::string ImapUnquote(std::string_view argument) {
  if (argument.size() < 2 || argument.front() != '"') return std::string(argument);
  std::string plain;
  plain.reserve(argument.size() - 2);
  for (std::size_t at = 1; at < argument.size(); ++at) {
    const char c = argument[at];
    if (c == '"') {
      if (at + 1 == argument.size()) return plain;
      break;
    }
    // RFC 3501 only allows "\\" and "\"", but a client that escapes another character
    // means that character: keeping the backslash would only invent a name it never chose.
    if (c == '\\' && ++at == argument.size()) break;
    plain.push_back(argument[at]);
  }
  return std::string(argument);
}

std::optional<std::uint64_t> LiteralAnnouncement(std::string_view line, bool* non_synchronizing) {
  if (non_synchronizing != nullptr) *non_synchronizing = false;
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  const bool plus = !digits.empty() && digits.back() == '+';
  if (plus) digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (size > (UINT64_MAX - digit) / 10) return std::nullopt;
    size = size * 10 + digit;
  }
  if (non_synchronizing != nullptr) *non_synchronizing = plus;
  return size;
}

std::vector<std::string> SplitImapList(std::string_view group) {
  while (!group.empty() && IsBlank(group.front())) group.remove_prefix(1);
  while (!group.empty() && IsBlank(group.back())) group.remove_suffix(1);
  if (!group.empty() && group.front() == '(') {
    // Only the ")" that closes the first "(" is the list's own: "(a) (b)" is two lists, not
    // one list holding "a) (b". An unclosed list runs to the end, as everywhere else.
    const Scan first = ScanArgument(group, 0, true);
    if (!first.closed) {
      group.remove_prefix(1);
    } else if (first.end == group.size()) {
      group = group.substr(1, group.size() - 2);
    }
  }
  return SplitImapArguments(group);
}

}  // namespace fm
