/*
 * Manages one upload folder, turning each call into a direct file-system operation on
 * "<folder>/<name>" after checking the name with IsPlainFileName. Nothing is cached between calls,
 * so results always reflect the disk at that moment, and only Write creates the folder.
 */
#include "admin/session_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/file_util.h"
#include "platform/unique_fd.h"

namespace fm {

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSessionFileName && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool CSessionFile::Write(std::string_view name, std::string_view bytes, bool append) {
  if (!IsPlainFileName(name) || !platform::MakeFolders(folder_)) return false;
  const std::string path = folder_ + "/" + std::string(name);
  // O_TRUNC empties an existing file when not appending. O_APPEND makes every write land at the
  // end, so repeated appends add chunks in call order.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  platform::UniqueFd fd(::open(path.c_str(), flags, platform::kPrivateFileMode));
  return fd && platform::WriteAll(fd.get(), bytes);
}

bool CSessionFile::Read(std::string_view name, std::string& out, std::size_t max_bytes) const {
  if (!IsPlainFileName(name)) return false;
  return platform::ReadWholeFile(folder_ + "/" + std::string(name), out, max_bytes) == platform::ReadStatus::kOk;
}

bool CSessionFile::Remove(std::string_view name) {
  return IsPlainFileName(name) && ::unlink((folder_ + "/" + std::string(name)).c_str()) == 0;
}

void CSessionFile::RemoveAll() {
  std::error_code error;
  std::filesystem::remove_all(folder_, error);
}

std::vector<CSessionFile::Entry> CSessionFile::List() const {
  std::vector<Entry> entries;
  std::error_code error;
  // The error_code overload turns a missing or unreadable folder into an empty loop instead of an
  // exception.
  for (const auto& item : std::filesystem::directory_iterator(folder_, error)) {
    std::error_code size_error;
    if (!item.is_regular_file(size_error)) continue;
    const auto size = item.file_size(size_error);
    // A size that cannot be read is listed as 0 rather than dropping the file.
    entries.push_back({item.path().filename().string(), size_error ? 0 : static_cast<std::uint64_t>(size)});
  }
  // Byte-wise name order, so "B.txt" comes before "a.txt".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace fm
