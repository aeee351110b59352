#pragma once
// File helpers with the server's durability and access rules: its own folders are 0700
// and its own files 0600 (the process umask is 077 as well, see ApplyServerUmask), and a
// file that must survive a crash is written beside its final name, synced, renamed over
// it and the folder synced, so a reader never sees it half written.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace fm::platform {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Sets the process umask to 077 so that every file and folder the server creates is
// private to its user unless a caller asks for wider modes explicitly.
void ApplyServerUmask();

enum class ReadStatus { kOk, kMissing, kTooLarge, kError };

// Reads the whole file into `out`. kMissing when the file or a parent does not exist,
// kTooLarge when it holds more than max_bytes (out is left empty), kError for any other
// failure (errno tells which). A folder given as path is kError.
ReadStatus ReadWholeFile(const std::string& path, std::string& out, size_t max_bytes = SIZE_MAX);

// Replaces `path` with `data` durably (temporary file, fsync, rename, fsync of the
// folder). Returns false, leaving the old file untouched, when any step fails.
bool WriteFileDurable(const std::string& path, std::string_view data,
                      mode_t mode = kPrivateFileMode);

// Renames and then syncs the destination folder (and the source folder when it differs),
// so the move survives a power cut. Returns false with errno set on failure.
bool RenameDurable(const std::string& from, const std::string& to);

// Renames the file `from` to `to` unless `to` exists (then false with errno EEXIST): a
// plain rename(2) would silently replace it. Where the file system cannot refuse in one
// step, the name is linked and the old one removed, which refuses just as surely.
bool RenameFileNoReplace(const std::string& from, const std::string& to);

// Reads up to `length` bytes at `offset` of `fd` into `out`; fewer at the end of the file.
// False on a read error.
bool ReadAt(int fd, std::uint64_t offset, std::size_t length, std::string& out);

// fsync of a folder, making the names created or removed in it durable.
bool SyncFolder(const std::string& folder);

// Creates a new file that must not exist yet (O_CREAT|O_EXCL). Returns an invalid fd with
// errno EEXIST when the name is taken.
UniqueFd CreateNewFile(const std::string& path, mode_t mode = kPrivateFileMode);

// An unnamed temporary file in `folder` that disappears when closed (O_TMPFILE, with a
// create-then-unlink fall-back for file systems without it).
UniqueFd OpenTemporaryFile(const std::string& folder);

// Creates `path` and its missing parents with `mode`. True when the folder exists
// afterwards.
bool MakeFolders(const std::string& path, mode_t mode = kPrivateFolderMode);

bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);

// True when `path` is the root of a mounted file system.
bool IsMountPoint(const std::string& path);

// Names (not paths) of the regular files in `folder` whose names end with `suffix`,
// compared without regard to case. Empty when the folder cannot be read.
std::vector<std::string> ListFilesWithSuffix(const std::string& folder, std::string_view suffix);

// Writes all of `data` to fd, retrying short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

}  // namespace fm::platform
