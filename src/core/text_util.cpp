/*
 * Helpers for trimming, ASCII-only case folding, case-insensitive comparison and search,
 * atoi-style integer reading, HTML escaping and in-place replacement. Case folding touches only A
 * to Z, so other bytes, UTF-8 included, compare exactly. The case-insensitive hash folds the same
 * way CaseInsensitiveEqual does, which unordered containers need so that keys equal without regard
 * to case land in one bucket.
 */
#include "core/text_util.h"

#include <algorithm>
#include <climits>

namespace fm {

std::string_view TrimView(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  // Text made only of trim characters, or empty text, gives an empty view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

std::string_view TrimRightView(std::string_view text, std::string_view chars) {
  auto last = text.find_last_not_of(chars);
  if (last == std::string_view::npos) return {};
  return text.substr(0, last + 1);
}

std::string Trim(std::string_view text, std::string_view chars) { return std::string(TrimView(text, chars)); }

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLowerAscii(c);
  return lower;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::size_t FindIgnoreCase(std::string_view haystack, std::string_view needle, std::size_t from) {
  constexpr std::size_t kNone = std::string_view::npos;
  if (from > haystack.size()) return kNone;
  if (needle.empty()) return from;
  // Written as a subtraction so it cannot wrap, since `from` is already known to be within the
  // haystack.
  if (needle.size() > haystack.size() - from) return kNone;
  // `last` is the final position a match can start at: a 5-byte needle in a 12-byte haystack can
  // start no later than 7, so the comparison at `at + 1` never runs past the end.
  const std::size_t last = haystack.size() - needle.size();
  // The library's memchr finds the places where the first character stands, in either
  // case; only those are compared in full. Spam rules search messages this way thousands
  // of times each.
  const char lower = ToLowerAscii(needle[0]);
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 32) : lower;
  const std::string_view rest = needle.substr(1);
  std::size_t next_lower = haystack.find(lower, from);
  std::size_t next_upper = upper == lower ? kNone : haystack.find(upper, from);
  for (;;) {
    const std::size_t at = std::min(next_lower, next_upper);
    if (at == kNone || at > last) return kNone;
    if (EqualsIgnoreCase(haystack.substr(at + 1, rest.size()), rest)) return at;
    // Only the position that produced this candidate moves on; the other still holds its next
    // occurrence.
    if (at == next_lower) next_lower = haystack.find(lower, at + 1);
    else next_upper = haystack.find(upper, at + 1);
  }
}

int32_t LeadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping just past INT32_MAX keeps the int64 from overflowing on long digit runs, and still
    // lets "-2147483648" reach INT32_MIN exactly after negation.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::size_t CaseInsensitiveHash::operator()(std::string_view text) const noexcept {
  // FNV-1a over the folded bytes: keys are short, so this beats building a lower-case copy.
  std::size_t hash = 1469598103934665603ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(ToLowerAscii(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // Searching resumes after the inserted text, so replacing "a" with "aa" ends instead of looping.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace fm
