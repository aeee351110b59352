/*
 * Wraps the caller's bytes in a libzip buffer source, opens it read-only and copies entry names
 * until `max_names` is reached. Any failure to build the source or open the archive gives nullopt.
 */
#include "platform/zip_names.h"

#include <zip.h>

namespace fm::platform {

std::optional<std::vector<std::string>> ListZipNames(std::string_view data, std::size_t max_names) {
  if (data.empty()) return std::nullopt;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    // A failed open leaves the source with us, so it is freed here.
    zip_source_free(source);
    return std::nullopt;
  }
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && names.size() < max_names; ++i) {
    // An entry whose name cannot be read is skipped, so fewer than `count` names may come back.
    if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS)) names.emplace_back(name);
  }
  zip_discard(archive);  // also frees the source
  return names;
}

}  // namespace fm::platform
