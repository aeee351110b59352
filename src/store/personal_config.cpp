/*
 * Validates a setting name, maps it to "<folder>/<name>.txt", reads that file through a cached
 * read capped at kMaxSettingBytes, and writes it through a durable write.
 */
#include "store/personal_config.h"

#include "platform/file_snapshot.h"
#include "platform/file_util.h"

namespace fm {

bool IsValidSettingName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSettingName) return false;
  // Any ".." substring is refused, not only a whole step, so "a..b" is rejected too; with '/' and
  // '\' also refused, a name can only address a file directly in the folder.
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

CPersonalConfig::CPersonalConfig(std::string folder) : folder_(std::move(folder)) {}

std::string CPersonalConfig::PathOf(std::string_view name) const {
  if (!IsValidSettingName(name)) return {};
  std::string path = folder_;
  path += '/';
  path += name;
  path += ".txt";
  return path;
}

std::string CPersonalConfig::Get(std::string_view name) const {
  if (!IsValidSettingName(name)) return {};
  std::string content;
  // Get reads relative to folder_ instead of going through PathOf; any status other than kOk, a
  // file over the size cap included, yields empty text.
  if (platform::ReadFileInFolderCached(folder_, std::string(name) + ".txt", content, kMaxSettingBytes) !=
      platform::ReadStatus::kOk)
    return {};
  return content;
}

bool CPersonalConfig::Set(std::string_view name, std::string_view value) {
  const std::string path = PathOf(name);
  if (path.empty()) return false;
  if (!platform::MakeFolders(folder_)) return false;
  return platform::WriteFileDurable(path, value);
}

}  // namespace fm
