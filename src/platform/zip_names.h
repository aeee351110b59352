#pragma once
// The names inside a zip archive, read through libzip from the archive's central
// directory. Nothing is decompressed, so declared sizes (zip bombs), encryption and
// damaged data in the entries cost nothing; only the directory is read.
//
// Thread-safety: pure function; any thread may call it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm::platform {

// The entry names of the zip archive `data` (names in the old DOS code page come back as
// UTF-8), at most `max_names` of them; nullopt when `data` is no readable zip archive.
std::optional<std::vector<std::string>> ListZipNames(std::string_view data, std::size_t max_names);

}  // namespace fm::platform
