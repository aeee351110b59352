#pragma once
// A settings store bound to one folder: a user's, a domain's or the server's "config"
// folder. The setting called N is the whole content of "<folder>/N.txt"; a missing file
// reads as empty text and writing replaces the file.
//
// Setting names reach this class from administrators and remote clients, so a name that is
// not a plain file name (empty, longer than 64 characters, holding "/", "\" , a NUL or "..")
// is refused: it must never address a file outside the folder.
//
// Thread-safety: the object holds only the folder path; concurrent Get/Set of the same
// setting see either the old or the new content, never a mix (Set renames a complete
// file into place).

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

inline constexpr std::size_t kMaxSettingName = 64;
// A larger settings file is treated as unreadable (reads as empty); contact lists and
// filters written by people never come near it.
inline constexpr std::size_t kMaxSettingBytes = 64u << 20;

// Whether `name` may be used as a setting name (see above).
bool IsValidSettingName(std::string_view name);

class CPersonalConfig {
 public:
  explicit CPersonalConfig(std::string folder);

  // The whole content of <folder>/<name>.txt; "" when missing, unreadable or the name is
  // refused.
  std::string Get(std::string_view name) const;

  // Replaces <folder>/<name>.txt with `value` durably, creating the folder (and its
  // missing parents, mode 0700) first. False for a refused name or any failure, in which
  // case the old content is untouched.
  bool Set(std::string_view name, std::string_view value);

  // The path the setting is kept in, or "" for a refused name.
  std::string PathOf(std::string_view name) const;

  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace fm
