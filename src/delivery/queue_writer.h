#pragma once
// Writing queue files from delivery: copies of a queued message with an edited envelope
// header (a split by destination, a re-queue for other recipients) and the atomic
// replacement of a queued file. Every file gets its name only once its data is on disk,
// so a scanner never picks half a message and a crash never leaves one.

#include <string>
#include <string_view>

#include "platform/file_snapshot.h"

namespace fm {

class NewMessageFile;

// The most header a queue file may carry; a larger one is not a message we accept.
inline constexpr std::size_t kMaxQueueHeader = 2097152;

// Reads the header block of the open queue file `fd` (its empty line included), at most
// kMaxQueueHeader bytes. False when it cannot be read, is empty or is larger. `file_size`,
// when known (not negative), is the file's size: nothing past it is asked for.
bool ReadQueueHeader(int fd, std::string& header, long long file_size = -1);

// Sets the header field `name` of `header` to `value`: every old occurrence goes and one
// new field is added at the end of the block.
void SetQueueHeader(std::string& header, std::string_view name, std::string_view value);

// Gives `file` a fresh queue name "<UniqueStem>.eml" in `folder`, unique in the process:
// the two digits after the time come from one counter. The path, or "" with errno set.
// `lookups`, when given, is what the reception of the message read: it is handed on to
// the message's delivery under the new name (and left in place when naming fails).
// Without `sync_folder` the name is not durable until the caller has synced `folder`
// (NewMessageFile::LinkAs).
std::string PublishQueueFile(NewMessageFile& file, const std::string& folder,
                             platform::LookupMemo* lookups = nullptr, bool sync_folder = true);

// Gives the queued file `path` a fresh queue name in its folder, for files other programs
// dropped in under names of their own. The new path, or "" with errno set.
std::string RenameToQueueName(const std::string& path);

// Writes `header` followed by the bytes of `source_fd` from `body_offset` to its end as a
// new queue file in `folder`. The path, or "" with errno set.
std::string WriteQueueCopy(const std::string& folder, std::string_view header, int source_fd, long long body_offset);

// Writes the message `text` as a new queue file in `folder`. The path, or "" with errno set.
// `sync_folder` as for PublishQueueFile.
std::string WriteQueueText(const std::string& folder, std::string_view text, bool sync_folder = true);

// Replaces the queue file `path` by `header` followed by the bytes of `source_fd` from
// `body_offset` on, in one rename: the file holds either the old or the new message,
// whatever happens. `source_fd` may be the file being replaced.
bool ReplaceQueueFile(const std::string& path, std::string_view header, int source_fd, long long body_offset);
// The same with a whole message in memory.
bool ReplaceQueueText(const std::string& path, std::string_view text);

}  // namespace fm
