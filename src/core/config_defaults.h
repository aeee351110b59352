#pragma once
// Every setting the server knows, with its default, in the fixed order of config.txt.
// A key that is not here cannot be read or set.

#include <array>
#include <cstddef>

namespace fm {

struct ConfigDefault {
  const char* key;
  const char* value;  // empty for list keys: see BuiltinListDefault
};

inline constexpr std::size_t kConfigKeyCount = 279;

extern const std::array<ConfigDefault, kConfigKeyCount> kConfigDefaults;

}  // namespace fm
