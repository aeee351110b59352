#pragma once
// Built-in rows of the list settings that ship with content. They are used only when the
// list's file in conf/ does not exist yet; the first save then writes them there, where
// the operator can edit them.

#include <string>
#include <string_view>

namespace fm {

// The built-in text of list key `key` (rows each ending in CR LF), or empty text for a
// list without built-in rows. Keys compare without regard to case.
std::string BuiltinListDefault(std::string_view key);

}  // namespace fm
