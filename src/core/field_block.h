#pragma once
// Reading "Name: value" blocks by mail-header rules, as config.txt stores its keys:
// a field starts at the beginning of a line; a line beginning with a space or a tab
// continues the previous field; the first empty line (CR LF) ends the block; names
// compare without regard to case and the first occurrence of a name wins. Values are
// trimmed of blanks at both ends and keep the line breaks of their continuations.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text_util.h"

namespace fm {

using FieldMap = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

// The value of the first field called `name`, or nullopt.
std::optional<std::string> FindFieldValue(std::string_view block, std::string_view name);

// Every field of the block in one pass: the same answers as FindFieldValue for each name,
// without rescanning the block per name.
FieldMap IndexFields(std::string_view block);

}  // namespace fm
