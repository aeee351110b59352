#include "delivery/queue_writer.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "delivery/queue_folders.h"
#include "mime/header_fields.h"
#include "mime/stored_header.h"
#include "platform/file_snapshot.h"
#include "platform/file_util.h"
#include "platform/shared_sync.h"
#include "store/message_names.h"
#include "store/new_message_file.h"

namespace fm {
namespace {

// Names are unique to the millisecond and sequence; a clash is retried this often.
constexpr int kNameAttempts = 200;
constexpr std::size_t kCopyBlock = 65536;

// The two digits after the time in every queue file name, taken from one counter for the
// whole process: sessions and delivery threads name files in the same millisecond all the
// time, and a name given twice would let a new message take the name of one still being
// delivered.
std::atomic<unsigned> name_counter{0};

bool WriteMessage(NewMessageFile& file, std::string_view header, int source_fd, long long body_offset) {
  if (!file.IsOpen() || !file.Write(header)) return false;
  std::string block;
  for (long long at = body_offset;; at += static_cast<long long>(block.size())) {
    if (!platform::ReadAt(source_fd, static_cast<std::uint64_t>(at), kCopyBlock, block)) return false;
    if (block.empty()) return true;
    if (!file.Write(block)) return false;
  }
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Gives the complete `file` the name `path` in place of the file there.
bool PublishReplacement(NewMessageFile& file, const std::string& path) {
  // The new content gets a ".tmp" name first: should the process end before the rename,
  // the start-up repair deletes it and the old message stays queued.
  const std::size_t dot = path.rfind('.');
  const std::string staging = (dot == std::string::npos ? path : path.substr(0, dot)) + ".tmp";
  NewMessageFile::Publish published = file.PublishAs(staging);
  if (published == NewMessageFile::Publish::kTaken) {
    std::remove(staging.c_str());  // left by an earlier attempt that ended early
    published = file.PublishAs(staging);
  }
  if (published != NewMessageFile::Publish::kDone) return false;
  if (std::rename(staging.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(staging.c_str());
    errno = error;
    return false;
  }
  return platform::SyncFolderShared(FolderOf(path));
}

}  // namespace

bool ReadQueueHeader(int fd, std::string& header, long long file_size) {
  // Read in blocks until the empty line: headers are a few kilobytes, and hundreds of
  // delivery workers must not each hold the largest one allowed.
  header.clear();
  std::string block;
  std::size_t size = 0;
  while (header.size() <= kMaxQueueHeader) {
    std::size_t length = kCopyBlock;
    // A queue file does not change once named: a known size saves the read that finds
    // its end.
    if (file_size >= 0) {
      if (header.size() >= static_cast<unsigned long long>(file_size)) break;
      length = std::min<std::size_t>(length, static_cast<std::size_t>(file_size) - header.size());
    }
    if (!platform::ReadAt(fd, header.size(), length, block)) return false;
    // The empty line may straddle two blocks: look again from a little before the seam.
    const std::size_t seam = header.size() > 3 ? header.size() - 3 : 0;
    header += block;
    size = HeaderBlockSize(std::string_view(header).substr(seam)) + seam;
    if (size < header.size() || block.empty()) break;
  }
  if (size == 0 || size > kMaxQueueHeader) return false;
  header.resize(size);
  return true;
}

void SetQueueHeader(std::string& header, std::string_view name, std::string_view value) {
  RemoveHeader(name, header, true);
  AddHeader(name, value, header);
}

std::string PublishQueueFile(NewMessageFile& file, const std::string& folder, platform::LookupMemo* lookups,
                             bool sync_folder) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const int number = static_cast<int>(name_counter.fetch_add(1) % kQueueSequenceLimit);
    const std::string stem = UniqueStem(number);
    std::string path = folder + "/" + stem + std::string(kQueuedSuffix);
    // Handed on before the name appears: the delivery may start as soon as it does.
    if (lookups != nullptr) platform::HandOnLookups(stem, std::move(*lookups));
    const NewMessageFile::Publish result = sync_folder ? file.PublishAs(path) : file.LinkAs(path);
    if (result != NewMessageFile::Publish::kDone && lookups != nullptr) *lookups = platform::TakeLookups(stem);
    switch (result) {
      case NewMessageFile::Publish::kDone:
        return path;
      case NewMessageFile::Publish::kTaken:
        // Only after a hundred names in one millisecond: wait for the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      case NewMessageFile::Publish::kFailed:
        return {};
    }
  }
  errno = EEXIST;
  return {};
}

std::string RenameToQueueName(const std::string& path) {
  const std::string folder = FolderOf(path);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const int number = static_cast<int>(name_counter.fetch_add(1) % kQueueSequenceLimit);
    std::string named = folder + "/" + UniqueStem(number) + std::string(kQueuedSuffix);
    if (platform::RenameFileNoReplace(path, named)) return named;
    if (errno != EEXIST) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  errno = EEXIST;
  return {};
}

std::string WriteQueueCopy(const std::string& folder, std::string_view header, int source_fd, long long body_offset) {
  NewMessageFile file(folder);
  if (!WriteMessage(file, header, source_fd, body_offset)) return {};
  return PublishQueueFile(file, folder);
}

std::string WriteQueueText(const std::string& folder, std::string_view text, bool sync_folder) {
  NewMessageFile file(folder);
  if (!file.IsOpen() || !file.Write(text)) return {};
  return PublishQueueFile(file, folder, nullptr, sync_folder);
}

bool ReplaceQueueFile(const std::string& path, std::string_view header, int source_fd, long long body_offset) {
  NewMessageFile file(FolderOf(path));
  return WriteMessage(file, header, source_fd, body_offset) && PublishReplacement(file, path);
}

bool ReplaceQueueText(const std::string& path, std::string_view text) {
  NewMessageFile file(FolderOf(path));
  return file.IsOpen() && file.Write(text) && PublishReplacement(file, path);
}

}  // namespace fm
