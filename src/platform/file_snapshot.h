#pragma once
// Small files and folder listings that every message reads again (domain and account
// records, settings files, the list of domain folders) kept in memory, each checked against
// the disk with one stat per read instead of being opened and read each time.
//
// The check compares the file's identity, size and modification and change times. File
// times are taken from a clock that advances in steps, so a write in the same step as an
// earlier read would leave the times unchanged: a copy read less than a second after the
// file last changed is never trusted, and the file is read again until it has been quiet
// for that long. Edits made by another process (the admin tool, an editor, a rename into
// place) are therefore seen at the next read, as without the cache.
//
// Thread-safety: may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_util.h"

namespace fm::platform {

// As ReadWholeFile. Files larger than 64 KB are read but not kept.
ReadStatus ReadFileCached(const std::string& path, std::string& out, std::size_t max_bytes = SIZE_MAX);

// The names of the sub-folders of `folder` (not "." and ".."), in no particular order.
// False (errno set) when the folder cannot be read.
bool ListFoldersCached(const std::string& folder, std::vector<std::string>& out);

}  // namespace fm::platform
