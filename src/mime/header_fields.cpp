/*
 * Reads and edits header fields and structured-header parameters, walking the raw header text once
 * per call. ForEachField is the shared scanner: it cuts the header into FieldSpan records, each
 * covering one field with its continuation lines, and stops at the closing empty line. GetHeader,
 * RemoveHeaderIf and AddHeader work from those spans, while RemoveHeader and ReplaceHeader are
 * built on RemoveHeaderIf and GetHeader. ForEachParam splits a parameter list into unquoted name
 * and value pairs, and GetParam picks an RFC 2231 form from them before a plain one. No state
 * outlives a call.
 */
#include "mime/header_fields.h"

#include <map>

#include "core/text_util.h"
#include "platform/hex.h"

namespace fm {

namespace {

constexpr std::string_view kNameBlanks = " \t";

// Offsets index the text given to ForEachField, and name is a view into that same text, so a span
// is only valid while that text stays unchanged.
struct FieldSpan {
  std::size_t start = 0;        // first byte of the field line
  std::size_t end = 0;          // past the line break of its last continuation line
  std::size_t value_start = 0;  // just after the colon
  std::string_view name;        // empty for a line without a colon
};

// A lone "\r" is the empty line of a CR LF header, so either line ending closes the header.
bool IsBlankLine(std::string_view line) { return line.empty() || line == "\r"; }

// Walks the fields of the header from `from` and calls visit(FieldSpan) for each until it
// returns false; returns the offset where the walk ended: the start of the empty line
// that closes the header, or the end of the text when there is none (npos in that case,
// so callers can tell the two apart).
template <typename Visit>
std::size_t ForEachField(std::string_view text, std::size_t from, Visit visit) {
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t line_end = eol == std::string_view::npos ? text.size() : eol;
    std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view first_line = text.substr(pos, line_end - pos);
    if (IsBlankLine(first_line)) return pos;
    if (first_line[0] == ' ' || first_line[0] == '\t') {
      pos = next;  // a continuation with nothing to continue: not a field
      continue;
    }
    FieldSpan field;
    field.start = pos;
    // Without a colon the name stays empty and value_start stays 0; NameMatches and RemoveHeaderIf
    // skip such spans. The name is only trimmed on the right, so "Subject :" gives "Subject".
    std::size_t colon = first_line.find(':');
    if (colon != std::string_view::npos) {
      field.name = TrimRightView(first_line.substr(0, colon), kNameBlanks);
      field.value_start = pos + colon + 1;
    }
    pos = next;
    // Every following line that begins with a blank or tab belongs to this field, even one holding
    // only whitespace, so such a line never ends the header.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      eol = text.find('\n', pos);
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
    }
    field.end = pos;
    // When the visitor stops, the end of the current field is returned rather than npos.
    if (!visit(field)) return pos;
  }
  return std::string_view::npos;
}

bool NameMatches(const FieldSpan& field, std::string_view name) {
  return !field.name.empty() && EqualsIgnoreCase(field.name, name);
}

// Drops the "charset'language'" prefix of an RFC 2231 first section.
std::string_view WithoutCharsetPrefix(std::string_view text) {
  // For example, "utf-8'en'%E2%82%AC" gives "%E2%82%AC"; with fewer than two quotes the text comes
  // back whole.
  std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return text;
  std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return text;
  return text.substr(second + 1);
}

struct Param {
  std::string_view name;
  std::string value;  // quotes and backslash escapes already removed
};

// Calls visit(Param) for every "name=value" segment of a structured header value.
template <typename Visit>
void ForEachParam(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Text up to "=" is a name. A segment that reaches ";" first has no "=" and is skipped, and a
    // tail holding neither ends the walk.
    std::size_t stop = text.find_first_of("=;", pos);
    if (stop == std::string_view::npos) return;
    if (text[stop] == ';') {
      pos = stop + 1;
      continue;
    }
    Param param;
    param.name = TrimView(text.substr(pos, stop - pos));
    pos = stop + 1;
    // CR and LF are skipped too, so a value folded onto the next line after "=" is still found.
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
      ++pos;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      // This loop stops only at a quote, so a ";" inside quotes is copied. An unclosed quote takes
      // the rest of the text.
      while (pos < text.size() && text[pos] != '"') {
        // A backslash at the very end has nothing to escape and is kept as a literal backslash.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        param.value.push_back(text[pos]);
        ++pos;
      }
      // Anything between the closing quote and the next ";" is dropped.
      std::size_t semicolon = text.find(';', pos);
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    } else {
      std::size_t semicolon = text.find(';', pos);
      std::size_t value_end = semicolon == std::string_view::npos ? text.size() : semicolon;
      param.value = Trim(text.substr(pos, value_end - pos));
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    }
    visit(param);
  }
}

}  // namespace

bool GetHeader(std::string_view text, std::string_view name, std::string& value, std::size_t* start,
               std::size_t* end, std::size_t from, int occurrence) {
  if (name.empty() || occurrence < 0 || from > text.size()) return false;
  bool found = false;
  int remaining = occurrence;
  ForEachField(text, from, [&](const FieldSpan& field) {
    if (!NameMatches(field, name)) return true;
    // remaining counts down past earlier matches, so occurrence 2 skips two matching fields and
    // takes the third.
    if (remaining-- > 0) return true;
    // The slice runs to field.end, so it includes the continuation lines and the final line break;
    // Trim then removes the breaks and blanks at both ends.
    value = Trim(text.substr(field.value_start, field.end - field.value_start));
    if (start != nullptr) *start = field.start;
    if (end != nullptr) *end = field.end;
    found = true;
    return false;
  });
  return found;
}

std::size_t RemoveHeader(std::string_view name, std::string& text, bool all) {
  if (name.empty()) return 0;
  bool done = false;
  return RemoveHeaderIf(text, [&](std::string_view field) {
    // With all false, the first match sets done, so every later match is kept.
    if (done || !EqualsIgnoreCase(field, name)) return false;
    done = !all;
    return true;
  });
}

std::size_t RemoveHeaderIf(std::string& text, const std::function<bool(std::string_view name)>& drop) {
  std::string kept;
  std::size_t copied_to = 0;  // text before this offset has been dealt with
  std::size_t removed = 0;
  // The spans point into text, so text must not change until the walk is over; the result is built
  // in kept and swapped in at the end.
  const std::string_view view(text);
  ForEachField(view, 0, [&](const FieldSpan& field) {
    // Lines without a colon never reach drop.
    if (field.name.empty() || !drop(field.name)) return true;
    // Nothing is allocated or copied when no field matches; the first removal reserves room for
    // the whole text once.
    if (removed == 0) kept.reserve(text.size());
    // Copies the text between the previous removed field and this one; copied_to then jumps past
    // this field and its continuation lines.
    kept.append(view.substr(copied_to, field.start - copied_to));
    copied_to = field.end;
    ++removed;
    return true;
  });
  if (removed == 0) return 0;
  // The remainder, including the empty line and the body, is copied unchanged.
  kept.append(view.substr(copied_to));
  text.swap(kept);
  return removed;
}

bool ReplaceHeader(std::string& text, std::string_view name, std::string_view value) {
  std::string old;
  std::size_t start = 0, end = 0;
  if (!GetHeader(text, name, old, &start, &end)) return false;
  std::string field;
  field.reserve(name.size() + value.size() + 4);
  // The field uses `name` as the caller spells it and always ends in CR LF, even when the old
  // field ended the text without a break.
  field.append(name).append(": ").append(value).append("\r\n");
  // The whole span is replaced, continuation lines included, so no piece of a folded old value
  // survives.
  text.replace(start, end - start, field);
  return true;
}

void AddHeader(std::string_view name, std::string_view value, std::string& text) {
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
  // A visitor that never stops walks every field, so the result is the offset of the closing empty
  // line, or npos when the header runs to the end of the text.
  std::size_t header_end = ForEachField(text, 0, [](const FieldSpan&) { return true; });
  if (header_end != std::string_view::npos) {
    text.insert(header_end, line);
    return;
  }
  if (!text.empty() && text.back() != '\n') text.append("\r\n");
  text.append(line);
}

bool GetParam(std::string_view value, std::string_view name, std::string& out) {
  if (name.empty()) return false;
  bool have_plain = false;
  std::string plain;
  bool have_extended = false;
  std::string extended;
  std::map<int, std::string> sections;  // section number -> decoded text
  ForEachParam(value, [&](Param& param) {
    // Names match by prefix, and the remainder tells the form: empty for plain, "*" for extended,
    // "*N" or "*N*" for a section; anything else, such as "namex", is another parameter.
    if (!StartsWithIgnoreCase(param.name, name)) return;
    std::string_view rest = param.name.substr(name.size());
    if (rest.empty()) {
      // For the plain and extended forms the first occurrence wins and later duplicates are
      // ignored.
      if (!have_plain) plain = std::move(param.value);
      have_plain = true;
      return;
    }
    if (rest[0] != '*') return;
    rest.remove_prefix(1);
    if (rest.empty()) {
      if (!have_extended) extended = platform::DecodePercentEscapes(WithoutCharsetPrefix(param.value));
      have_extended = true;
      return;
    }
    // A trailing "*" marks a percent-encoded section, as in "name*1*".
    bool encoded = rest.back() == '*';
    if (encoded) rest.remove_suffix(1);
    // At most four digits keeps number below 10000, so the arithmetic cannot overflow before the
    // kMaxParamSections check.
    if (rest.empty() || rest.size() > 4) return;
    int number = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return;
      number = number * 10 + (c - '0');
    }
    // Numbers at or above the cap are dropped, and for a repeated number only the first copy is
    // kept.
    if (number >= kMaxParamSections || sections.contains(number)) return;
    std::string_view raw = param.value;
    // Only section 0 carries the charset'language' prefix.
    if (encoded && number == 0) raw = WithoutCharsetPrefix(raw);
    sections.emplace(number, encoded ? platform::DecodePercentEscapes(raw) : std::string(raw));
  });
  // Precedence is the extended form, then the sections, then the plain form.
  if (have_extended) {
    out = std::move(extended);
    return true;
  }
  if (sections.contains(0)) {
    std::string joined;
    // Sections are joined from 0 up to the first missing number: with 0, 1 and 3 present, the
    // result is sections 0 and 1.
    for (int n = 0; n < kMaxParamSections; ++n) {
      auto found = sections.find(n);
      if (found == sections.end()) break;
      joined += found->second;
    }
    out = std::move(joined);
    return true;
  }
  if (have_plain) {
    out = std::move(plain);
    return true;
  }
  return false;
}

std::string HeaderValue(std::string_view text, std::string_view name) {
  std::string value;
  // The return value is ignored because GetHeader leaves value untouched on failure, so a missing
  // field yields the empty string.
  GetHeader(text, name, value);
  return value;
}

}  // namespace fm
