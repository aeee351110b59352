/*
 * Splits filters.txt into numbered lines and turns each agent line into a FilterLine. A bad line
 * gets a reason in `error` instead of failing, so the loader can report it and go on.
 * ParseFilterList walks the text and hands each line that is not a comment to ParseLine; ParseMask
 * reads a hosted line's mask, and HostedEventMask maps its bits to event numbers.
 */
#include "integrations/filter_list.h"

#include <charconv>

#include "core/text_util.h"

namespace fm {
namespace {

// Stripped from both ends of names and library paths, so a CRLF file's carriage return never
// becomes part of them.
constexpr std::string_view kNameTrim = " <>\r\n";

// "0x22" or "34"; anything that is not a whole number reads as 0, which loads nothing.
std::uint32_t ParseMask(std::string_view text) {
  text = TrimView(text);
  int base = 10;
  // The prefix is removed only when a digit can follow: "0x" alone is read as decimal, stops at
  // the x and gives 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Overflow, a sign, trailing text or an empty mask all give 0, e.g. "0x1g" or "12 3".
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

FilterLine ParseLine(std::string_view line, int number) {
  FilterLine parsed;
  parsed.number = number;
  const std::size_t open = line.find('<');
  // Without a "<", or with no ">" after it, the line has no library; the name is the text before
  // "<", or the whole line when there is none.
  const std::size_t close = open == std::string_view::npos ? open : line.find('>', open);
  if (close == std::string_view::npos) {
    parsed.name = Trim(line.substr(0, open), kNameTrim);
    parsed.error = "no <library path> on the line";
    return parsed;
  }
  parsed.name = Trim(line.substr(0, open), kNameTrim);
  parsed.library = Trim(line.substr(open + 1, close - open - 1), kNameTrim);
  if (parsed.library.empty()) {
    parsed.error = "empty library path";
    return parsed;
  }
  if (parsed.name.size() > kMaxFilterText || parsed.library.size() > kMaxFilterText) {
    parsed.error = "name or library path longer than 260 characters";
    return parsed;
  }
  std::string_view rest = TrimView(line.substr(close + 1), " \t");
  // Only text beginning "1;" makes a hosted agent: "spam <x.so> 1;0x22;cfg" gives mask 0x22 and
  // parameter "cfg", while "x <y.so> 2;a" stays native.
  if (rest.substr(0, 2) != "1;") return parsed;  // a native agent; the rest means nothing
  parsed.hosted = true;
  rest.remove_prefix(2);
  const std::size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) {
    parsed.error = "hosted agent without \";\" after its mask";
    return parsed;
  }
  parsed.hosted_mask = ParseMask(rest.substr(0, semicolon));
  parsed.parameter = Trim(rest.substr(semicolon + 1));
  // The checks run in order and only the first failure is kept.
  if (parsed.hosted_mask == 0)
    parsed.error = "hosted agent with mask 0";
  else if (parsed.parameter.empty())
    parsed.error = "hosted agent without parameter text";
  else if (parsed.parameter.size() > kMaxFilterText)
    parsed.error = "parameter text longer than 260 characters";
  return parsed;
}

}  // namespace

std::vector<FilterLine> ParseFilterList(std::string_view text) {
  std::vector<FilterLine> lines;
  int number = 0;
  // Skipped lines still advance `number`, so journal numbers match the file; the empty text after
  // a final newline adds no line, so "a <b>\n" yields one line, numbered 1.
  while (!text.empty() || number == 0) {
    const std::size_t lf = text.find('\n');
    const std::string_view raw = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    ++number;
    const std::string_view line = TrimView(raw);
    if (line.empty() || line.front() == ';') continue;
    lines.push_back(ParseLine(line, number));
  }
  return lines;
}

std::uint32_t HostedEventMask(std::uint32_t hosted_mask) {
  struct Bit {
    std::uint32_t line_bit;
    std::uint32_t event;
  };
  // Bits not listed, such as 0x1, give no event; 0x22 gives 8 | 16 = 24.
  constexpr Bit kBits[] = {{0x2, 8}, {0x4, 1}, {0x8, 2}, {0x10, 4}, {0x20, 16}};
  std::uint32_t events = 0;
  for (const Bit& bit : kBits)
    if ((hosted_mask & bit.line_bit) != 0) events |= bit.event;
  return events;
}

}  // namespace fm
