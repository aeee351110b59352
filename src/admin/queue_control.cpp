/*
 * Lists, shows, retries and deletes queued messages named by ids of the form folder/name. PathOf
 * is the single gate for every id-taking operation: an empty path from it gives kInvalid, so only
 * .eml names inside a folder of kQueueControlFolders are reached. ListQueue walks those folders in
 * order and reads each file's header for its envelope fields. Retry moves the file into the queue
 * folder with one rename, and delete unlinks it.
 */
#include "admin/queue_control.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "admin/session_file.h"
#include "core/text_util.h"
#include "delivery/queue_writer.h"
#include "platform/file_util.h"
#include "platform/unique_fd.h"
#include "mime/header_fields.h"

namespace fm {

namespace {

constexpr std::string_view kQueued = ".eml";
constexpr const char* kRetryFolder = "queue";

bool KnownFolder(std::string_view folder) {
  return std::any_of(std::begin(kQueueControlFolders), std::end(kQueueControlFolders),
                     [&](const char* known) { return folder == known; });
}

// The path of a message id, or "" when the id does not name a queued file of a queue folder.
std::string PathOf(const std::string& program_folder, std::string_view id) {
  // Only the first slash splits the id, so in "delay/a/b.eml" the name is "a/b.eml", and
  // IsPlainFileName decides about it.
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return "";
  const std::string_view folder = id.substr(0, slash);
  const std::string_view name = id.substr(slash + 1);
  // A name without the .eml ending is refused as invalid, even inside a known folder.
  if (!KnownFolder(folder) || !IsPlainFileName(name) || !name.ends_with(kQueued)) return "";
  return program_folder + "/" + std::string(folder) + "/" + std::string(name);
}

bool ReadHeader(const std::string& path, std::string& header) {
  // A file that cannot be opened fails the same way as a header that ReadQueueHeader rejects.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ReadQueueHeader(fd.get(), header);
}

// Drops CRLF and tabs so that a folded header value cannot break the one-line, tab-separated
// listing.
std::string OneLine(std::string value) {
  ReplaceAll(value, "\r\n", "");
  ReplaceAll(value, "\t", "");
  return Trim(value);
}

}  // namespace

std::string ListQueue(const std::string& program_folder, std::size_t limit) {
  std::string text;
  std::size_t count = 0;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const char* folder : kQueueControlFolders) {
    std::error_code error;
    // When a folder cannot be opened, error is set and the range is empty, so a missing folder is
    // skipped.
    for (const auto& entry : std::filesystem::directory_iterator(program_folder + "/" + folder, error)) {
      // Checked before the filters, so the walk stops right after the limit-th line; with limit 0
      // the result is empty.
      if (count >= limit) return text;
      const std::string name = entry.path().filename().string();
      std::error_code stat_error;
      if (!name.ends_with(kQueued) || !entry.is_regular_file(stat_error)) continue;
      std::string header;
      if (!ReadHeader(entry.path().string(), header)) continue;
      const auto size = entry.file_size(stat_error);
      const auto written = entry.last_write_time(stat_error);
      // A file stamped 5 s in the future gives -5 here, and the max below lists it as 0.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
      text += std::string(folder) + "/" + name + "\t" + std::to_string(size) + "\t" +
              std::to_string(std::max<long long>(age, 0)) + "\t" + OneLine(HeaderValue(header, "X-Sender")) + "\t" +
              OneLine(HeaderValue(header, "X-Rcpt-To")) + "\r\n";
      ++count;
    }
  }
  return text;
}

QueueResult ShowQueued(const std::string& program_folder, std::string_view id, std::string& header) {
  const std::string path = PathOf(program_folder, id);
  if (path.empty()) return QueueResult::kInvalid;
  return ReadHeader(path, header) ? QueueResult::kOk : QueueResult::kNotFound;
}

QueueResult RetryQueued(const std::string& program_folder, std::string_view id) {
  const std::string path = PathOf(program_folder, id);
  if (path.empty()) return QueueResult::kInvalid;
  const std::string target = program_folder + "/" + kRetryFolder + "/" + path.substr(path.rfind('/') + 1);
  // A message already in the queue folder maps onto itself and counts as done without being
  // touched.
  if (target == path) return QueueResult::kOk;
  if (!platform::MakeFolders(program_folder + "/" + kRetryFolder)) return QueueResult::kFailed;
  // One rename, like a worker's claim, so the message is in exactly one place whoever
  // wins; never over a file already there.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return errno == ENOENT ? QueueResult::kNotFound : QueueResult::kFailed;
  // Syncs the target folder so the rename is on disk before kOk is returned.
  platform::SyncFolder(program_folder + "/" + kRetryFolder);
  return QueueResult::kOk;
}

QueueResult DeleteQueued(const std::string& program_folder, std::string_view id) {
  const std::string path = PathOf(program_folder, id);
  if (path.empty()) return QueueResult::kInvalid;
  // ENOENT means the file is gone, deleted or claimed meanwhile; any other error is kFailed.
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? QueueResult::kNotFound : QueueResult::kFailed;
  return QueueResult::kOk;
}

}  // namespace fm
