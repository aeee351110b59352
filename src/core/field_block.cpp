/*
 * Scans a header-style block line by line and hands each field's name and value offset to a
 * visitor. FindFieldValue stops at the first name that matches, while IndexFields records the
 * first value seen for every name.
 */
#include "core/field_block.h"

namespace fm {

namespace {

// Calls visit(name, value_start) for each field line of the block until it returns
// false or the block ends; value_start is the offset just after the colon.
template <typename Visit>
void ForEachFieldLine(std::string_view block, Visit visit) {
  std::size_t line = 0;
  while (line < block.size()) {
    std::size_t eol = block.find('\n', line);
    std::size_t next = eol == std::string_view::npos ? block.size() : eol + 1;
    std::string_view text = block.substr(line, next - line);
    // Only CR LF ends the block; a bare LF line has no colon and is passed over. text is never
    // empty here, because line is below the block's size.
    if (text.starts_with("\r\n")) return;
    if (text[0] != ' ' && text[0] != '\t') {
      std::size_t colon = text.find(':');
      if (colon != std::string_view::npos && !visit(text.substr(0, colon), line + colon + 1)) return;
    }
    line = next;
  }
}

// Extends the value over every following line that starts with a space or tab, so a value with one
// continuation keeps its CR LF and the second line's leading blank, and Trim then removes only the
// outer blanks.
std::string ValueAt(std::string_view block, std::size_t start) {
  std::size_t end = block.find('\n', start);
  while (end != std::string_view::npos && end + 1 < block.size() &&
         (block[end + 1] == ' ' || block[end + 1] == '\t'))
    end = block.find('\n', end + 1);
  if (end == std::string_view::npos) end = block.size();
  return Trim(block.substr(start, end - start));
}

}  // namespace

std::optional<std::string> FindFieldValue(std::string_view block, std::string_view name) {
  std::optional<std::string> found;
  ForEachFieldLine(block, [&](std::string_view field, std::size_t value_start) {
    if (!EqualsIgnoreCase(field, name)) return true;
    found = ValueAt(block, value_start);
    return false;
  });
  return found;
}

FieldMap IndexFields(std::string_view block) {
  FieldMap fields;
  ForEachFieldLine(block, [&](std::string_view field, std::size_t value_start) {
    // The map compares names without case, so a later "SUBJECT" after "Subject" is skipped and the
    // first occurrence wins.
    if (!fields.contains(field)) fields.emplace(std::string(field), ValueAt(block, value_start));
    return true;
  });
  return fields;
}

}  // namespace fm
