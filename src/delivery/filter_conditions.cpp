/*
 * Parses a condition of the form subject, operator, value into a FilterCondition, and tests such
 * conditions against one message. Parsing runs in stages: Tokenize splits the text into bare words
 * and quoted texts, then ReadSubject, ReadOperator and ReadValue take tokens in that order through
 * one shared index, each filling part of the condition or setting `error`. ParseFilterCondition
 * rejects anything left over. FilterMatcher compares the message size for size conditions; for
 * text conditions it takes a list of values (sender, recipients, or one header field's values,
 * cached per field name on first use) and tests the operator's positive form against each,
 * inverting the result for negated operators.
 */
#include "delivery/filter_conditions.h"

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "core/pattern_match.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"

namespace fm {

namespace {

// How each subject word is read: a fixed header field, an envelope part or the size.
// "header" has no field of its own; the name in quotes after it supplies one.
struct SubjectWord {
  std::string_view word;
  FilterSubject subject;
  std::string_view field;
};
// Looked up case-insensitively and only for unquoted tokens. The empty field of "header" is
// replaced by the quoted name that must follow it.
constexpr std::array<SubjectWord, 8> kSubjectWords = {{
    {"subject", FilterSubject::kHeader, "Subject"},
    {"from", FilterSubject::kHeader, "From"},
    {"to", FilterSubject::kHeader, "To"},
    {"cc", FilterSubject::kHeader, "Cc"},
    {"header", FilterSubject::kHeader, ""},
    {"sender", FilterSubject::kSender, ""},
    {"recipient", FilterSubject::kRecipient, ""},
    {"size", FilterSubject::kSize, ""},
}};

// Each word is compared whole, so ">=" is never taken for ">". Because tokens split only on blanks
// and quotes, an operator needs blanks around it: "size>=1M" is one token and fails as an unknown
// subject.
constexpr std::array<std::pair<std::string_view, FilterOperator>, 12> kOperatorWords = {{
    {"contains", FilterOperator::kContains},
    {"notcontains", FilterOperator::kNotContains},
    {"is", FilterOperator::kIs},
    {"isnot", FilterOperator::kIsNot},
    {"startswith", FilterOperator::kStartsWith},
    {"endswith", FilterOperator::kEndsWith},
    {"like", FilterOperator::kLike},
    {"matches", FilterOperator::kMatches},
    {">", FilterOperator::kGreater},
    {"<", FilterOperator::kLess},
    {">=", FilterOperator::kGreaterOrEqual},
    {"<=", FilterOperator::kLessOrEqual},
}};

// ReadOperator allows these only with the size subject, and the other operators only with the
// other subjects.
bool IsSizeOperator(FilterOperator op) {
  return op == FilterOperator::kGreater || op == FilterOperator::kLess ||
         op == FilterOperator::kGreaterOrEqual || op == FilterOperator::kLessOrEqual;
}

// `quoted` keeps a quoted "is" from being read as the operator: subjects and operators must be
// bare words, and text values must be quoted.
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a condition into blank-separated words and quoted texts. Inside quotes, \" stands
// for " and \\ for \; any other backslash stays as written, so that a regular expression
// such as "\.exe$" reads the same as everywhere else.
bool Tokenize(std::string_view text, std::vector<Token>& tokens, std::string& error) {
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) return true;
    Token token;
    // Example: the input "a\"b\\c\d", in quotes, becomes the token a"b\c\d, with the last
    // backslash kept as written.
    if (text[i] == '"') {
      token.quoted = true;
      bool closed = false;
      for (++i; i < text.size() && !closed;) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
        } else {
          if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) c = text[i++];
          token.text += c;
        }
      }
      // Reaching the end of the text inside quotes fails the whole parse rather than keeping a
      // partial token.
      if (!closed) {
        error = "the quoted text has no closing \"";
        return false;
      }
    } else {
      // A bare word also ends at a quote, so header"X-Flag" yields two tokens, the second one
      // quoted.
      const std::size_t end = std::min(text.find_first_of(" \t\"", i), text.size());
      token.text = text.substr(i, end - i);
      i = end;
    }
    tokens.push_back(std::move(token));
  }
}

// Field names are printable ASCII without blanks or ":" (RFC 5322).
bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c > '~' || c == ':') return false;
  return true;
}

// "100000", "100K" or "2M"; K and M (either case) stand for 1024 and 1048576.
std::optional<std::uint64_t> ParseBytes(std::string_view word) {
  // Example: "2M" sets unit to 1048576, leaves "2" and returns 2097152. "M" alone leaves nothing
  // and fails. "10KB" keeps unit 1, and from_chars stops at K, so the end check fails.
  std::uint64_t unit = 1;
  if (!word.empty() && ToLowerAscii(word.back()) == 'k') unit = 1024;
  if (!word.empty() && ToLowerAscii(word.back()) == 'm') unit = 1024 * 1024;
  if (unit != 1) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, status] = std::from_chars(word.data(), word.data() + word.size(), number);
  if (status != std::errc() || end != word.data() + word.size()) return std::nullopt;
  // Rejects values whose product would wrap, such as 17592186044416M. from_chars itself reports
  // numbers too large for uint64.
  if (number > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return number * unit;
}

// Reads the subject at tokens[next] (and the field name after "header"), moving `next` on.
bool ReadSubject(const std::vector<Token>& tokens, std::size_t& next, FilterCondition& condition,
                 std::string& error) {
  // The caller must make sure tokens[next] exists; ParseFilterCondition rejects an empty token
  // list first.
  const Token& word = tokens[next++];
  for (const SubjectWord& known : kSubjectWords) {
    if (word.quoted || !EqualsIgnoreCase(word.text, known.word)) continue;
    condition.subject = known.subject;
    condition.field = known.field;
    if (known.word != "header") return true;
    // Example: header "X-Spam-Flag" sets field to X-Spam-Flag. A bare or missing name, or one
    // containing a blank or ":", fails.
    if (next == tokens.size() || !tokens[next].quoted || !IsFieldName(tokens[next].text)) {
      error = "header needs a field name in quotes, e.g. header \"X-Spam-Flag\"";
      return false;
    }
    condition.field = tokens[next++].text;
    return true;
  }
  error = "unknown subject \"" + word.text + "\"";
  return false;
}

bool ReadOperator(const std::vector<Token>& tokens, std::size_t& next, FilterCondition& condition,
                  std::string& error) {
  if (next == tokens.size()) {
    error = "an operator must follow the subject";
    return false;
  }
  const Token& word = tokens[next++];
  for (const auto& [name, op] : kOperatorWords) {
    if (word.quoted || !EqualsIgnoreCase(word.text, name)) continue;
    condition.op = op;
    // Passes only when the operator kind and the subject kind agree. "size contains" gets the size
    // message, and "subject >" gets the "compares sizes only" message.
    if (IsSizeOperator(op) == (condition.subject == FilterSubject::kSize)) return true;
    error = IsSizeOperator(op) ? "\"" + word.text + "\" compares sizes only" : "size takes >, <, >= or <=";
    return false;
  }
  error = "unknown operator \"" + word.text + "\"";
  return false;
}

bool ReadValue(const Token& value, FilterCondition& condition, std::string& error) {
  if (condition.subject == FilterSubject::kSize) {
    // A quoted size is refused even if it holds a number. On failure bytes is set to 0, but the
    // false return makes the parse fail anyway.
    const std::optional<std::uint64_t> bytes = value.quoted ? std::nullopt : ParseBytes(value.text);
    if (!bytes) error = "size needs a number of bytes, optionally followed by K or M";
    condition.bytes = bytes.value_or(0);
    return bytes.has_value();
  }
  if (!value.quoted) {
    error = "the value must be in quotes";
    return false;
  }
  condition.text = value.text;
  // Only "matches" compiles its text. It is compiled once here, and the shared pointer lets copies
  // of the condition use the same compiled expression.
  if (condition.op != FilterOperator::kMatches) return true;
  std::optional<platform::Regex> regex = platform::Regex::Compile(condition.text, true);
  if (!regex) {
    error = "the regular expression does not compile";
    return false;
  }
  condition.regex = std::make_shared<const platform::Regex>(std::move(*regex));
  return true;
}

// Whether the positive form of the operator (contains for notcontains, is for isnot)
// matches `text`.
bool TextMatches(const FilterCondition& condition, std::string_view text) {
  const std::string_view wanted = condition.text;
  switch (condition.op) {
    case FilterOperator::kContains:
    case FilterOperator::kNotContains:
      // Every text operator ignores case, including "is" and "endswith".
      return FindIgnoreCase(text, wanted) != std::string_view::npos;
    case FilterOperator::kIs:
    case FilterOperator::kIsNot:
      return EqualsIgnoreCase(text, wanted);
    case FilterOperator::kStartsWith:
      return StartsWithIgnoreCase(text, wanted);
    case FilterOperator::kEndsWith:
      // The length test keeps substr from starting before the text when the wanted suffix is
      // longer.
      return text.size() >= wanted.size() &&
             EqualsIgnoreCase(text.substr(text.size() - wanted.size()), wanted);
    case FilterOperator::kLike:
      return WildcardMatch(wanted, text);
    case FilterOperator::kMatches:
      // A condition without a compiled expression never matches.
      return condition.regex && condition.regex->Search(text);
    default:
      return false;  // size operators; the parser never pairs them with text
  }
}

bool SizeHolds(FilterOperator op, std::uint64_t size, std::uint64_t bytes) {
  switch (op) {
    case FilterOperator::kGreater:
      return size > bytes;
    case FilterOperator::kLess:
      return size < bytes;
    case FilterOperator::kGreaterOrEqual:
      return size >= bytes;
    case FilterOperator::kLessOrEqual:
      return size <= bytes;
    default:
      return false;  // text operators; the parser never pairs them with size
  }
}

// Every field `name` of the header, at most kMaxFilterFieldValues of them, unfolded (a
// folded value's line breaks dropped, the blanks after them kept, as RFC 5322 unfolds),
// decoded and cut to kMaxFilterValueBytes.
std::vector<std::string> HeaderValues(std::string_view header, std::string_view name) {
  std::vector<std::string> values;
  std::string value;
  std::size_t from = 0;
  std::size_t end = 0;
  // Each search starts where the previous field ended (`from = end`), so repeated fields are
  // returned in header order until none is left or the cap is reached.
  while (values.size() < kMaxFilterFieldValues && GetHeader(header, name, value, nullptr, &end, from)) {
    // Only the CR and LF bytes are removed; the blank that starts each continuation line stays,
    // separating the joined parts.
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    std::string decoded = DecodeWords(value);
    if (decoded.size() > kMaxFilterValueBytes) decoded.resize(kMaxFilterValueBytes);
    values.push_back(std::move(decoded));
    from = end;
  }
  // A missing field becomes one empty value, so is "" holds, and notcontains "x" holds, for a
  // message without the field.
  if (values.empty()) values.emplace_back();
  return values;
}

}  // namespace

// Example: `size >= 2M` gives subject kSize, operator kGreaterOrEqual and bytes 2097152. `subject
// contains "sale" extra` fails at the leftover token.
std::optional<FilterCondition> ParseFilterCondition(std::string_view text, std::string& error) {
  std::vector<Token> tokens;
  if (!Tokenize(text, tokens, error)) return std::nullopt;
  if (tokens.empty()) {
    error = "the condition is empty";
    return std::nullopt;
  }
  FilterCondition condition;
  std::size_t next = 0;
  if (!ReadSubject(tokens, next, condition, error) || !ReadOperator(tokens, next, condition, error))
    return std::nullopt;
  if (next == tokens.size()) {
    error = "a value must follow the operator";
    return std::nullopt;
  }
  if (!ReadValue(tokens[next++], condition, error)) return std::nullopt;
  if (next != tokens.size()) {
    error = "unexpected text after the value";
    return std::nullopt;
  }
  return condition;
}

// Sender and recipients are stored as vectors so that Values returns the same type for every
// subject. An empty recipient list becomes one empty value, just as a missing header field does.
FilterMatcher::FilterMatcher(const FilterMessage& message)
    : message_(message),
      sender_{std::string(message.sender)},
      recipients_(message.recipients.empty() ? std::vector<std::string>{""} : message.recipients) {}

bool FilterMatcher::Holds(const FilterCondition& condition) {
  if (condition.subject == FilterSubject::kSize)
    return SizeHolds(condition.op, message_.size, condition.bytes);
  // Example: notcontains "spam" against two Subject fields, one of them containing spam, finds a
  // match and returns false; if neither contains it, the loop ends and returns true.
  const bool negated = condition.op == FilterOperator::kNotContains || condition.op == FilterOperator::kIsNot;
  for (const std::string& value : Values(condition))
    if (TextMatches(condition, value)) return !negated;
  return negated;
}

const std::vector<std::string>& FilterMatcher::Values(const FilterCondition& condition) {
  if (condition.subject == FilterSubject::kSender) return sender_;
  if (condition.subject == FilterSubject::kRecipient) return recipients_;
  // The cache ignores the case of the name, so "subject" and "Subject" share one entry. The
  // returned reference stays valid after later insertions, because unordered_map does not move its
  // elements.
  auto known = headers_.find(condition.field);
  if (known == headers_.end())
    known = headers_.emplace(condition.field, HeaderValues(message_.header, condition.field)).first;
  return known->second;
}

}  // namespace fm
