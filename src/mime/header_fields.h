#pragma once
// Header-field access on raw message header text, as every service of the server reads
// and edits headers: fields start at the beginning of a line, a line starting with a
// blank or a tab continues the previous field, and the first empty line ends the header.
// Lines may end in CR LF or, for text that came from other tools, in a bare LF. Every
// function here makes a single pass over the text, so a header of many megabytes (or many
// thousand fields) costs time in proportion to its size.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace fm {

// Finds the field `name` (compared without regard to ASCII case; blanks between the name
// and its colon are tolerated) and stores its value in `value`: the rest of the line and
// any continuation lines, trimmed of blanks, CR, LF and tabs at both ends; the line
// breaks inside a folded value are kept. `occurrence` n picks the n-th matching field
// (0 = the first). The search begins at offset `from`, which the caller places at the
// start of a line (typically the `end` of an earlier match), and stops at the empty line
// ending the header. `start` and `end` receive the offsets of the whole field: its first
// byte and the byte after the line break of its last continuation line (the end of the
// text when that line has no break). Returns false, leaving the outputs untouched, when
// there is no such field, `name` is empty or `from` lies past the text.
bool GetHeader(std::string_view text, std::string_view name, std::string& value, std::size_t* start = nullptr,
               std::size_t* end = nullptr, std::size_t from = 0, int occurrence = 0);

// Calls `visit(value)` for every field `name` in order, as GetHeader reads them, until it
// returns true; whether one did. One pass over the header, however many fields match.
template <typename Visit>
bool AnyHeader(std::string_view text, std::string_view name, Visit visit) {
  std::string value;
  std::size_t from = 0;
  std::size_t end = 0;
  while (GetHeader(text, name, value, nullptr, &end, from)) {
    if (visit(std::string_view(value))) return true;
    from = end;
  }
  return false;
}

// The value of the first field `name` as GetHeader reads it; "" when there is none.
std::string HeaderValue(std::string_view text, std::string_view name);

// Removes the first field `name` (or every one, with `all`) together with its
// continuation lines from the header of `text`; the body is never touched. Returns how
// many fields were removed.
std::size_t RemoveHeader(std::string_view name, std::string& text, bool all);

// Removes every field for which drop(name) is true, each with its continuation lines, in
// one pass however many names `drop` knows: queue files can carry megabytes of header, and
// a pass per name would read them many times. A line without a colon is never removed.
// Returns how many fields were removed.
std::size_t RemoveHeaderIf(std::string& text, const std::function<bool(std::string_view name)>& drop);

// Writes "name: value" CR LF over the first field `name` (and its continuation lines), so
// it keeps its place. False, leaving `text` alone, when there is no such field.
bool ReplaceHeader(std::string& text, std::string_view name, std::string_view value);

// Adds the field "name: value" CR LF at the end of the header: in front of the empty line
// when `text` holds a body, else at the end of the text (after a CR LF of its own when
// the text does not already end with a line break). `value` is written as given; folding
// long values is the caller's business.
void AddHeader(std::string_view name, std::string_view value, std::string& text);

// Reads the parameter `name` of a structured header value such as
// `text/plain; charset="utf-8"`: parameters are separated by ";" (a ";" inside quotes does
// not separate), names compare without regard to case, blanks around "=" are allowed,
// surrounding quotes are removed and a backslash inside quotes takes the next character
// literally. RFC 2231 forms are understood and win over a plain parameter of the same
// name, because senders put the faithful name there and an ASCII fallback in the plain
// one: "name*=charset'lang'%XX..." and the continuations "name*0=...", "name*1*=...".
// Percent escapes are decoded to raw bytes and the charset prefix is dropped: the bytes
// stay in the sender's charset (nearly always UTF-8 or ASCII), converting is the
// caller's business. Returns false when the parameter is absent.
bool GetParam(std::string_view value, std::string_view name, std::string& out);

// Upper bound on the continuation sections "name*0" ... read for one parameter; later
// sections are ignored so that hostile input cannot build an unbounded table.
inline constexpr int kMaxParamSections = 1000;

}  // namespace fm
