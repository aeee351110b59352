#pragma once
// Spent queue files kept for the next message instead of being deleted.
//
// ext4 without a journal does not hand out an inode freed in the last minute again (five
// minutes while its inode table block is not yet written back): every new file of a block
// group walks past each such inode, one buffer lookup apiece. A server that frees an inode
// per message therefore makes every later file cost more the faster it runs. A delivery
// that is done with its queue file keeps it here under a dot name in its folder (no
// listing takes it for a message), and the next NewMessageFile of that folder writes over
// it and renames it into place: no inode is made or freed.
//
// Spares never hold anything that must survive: what a crash or a stop leaves behind is
// deleted by the start-up repair of the queue folders, with their other ".tmp" files.
//
// Thread-safety: both functions may be called from any thread.

#include <cstddef>
#include <string>

namespace fm {

// How many spares one folder keeps: as many files as the delivery workers (256) can have
// in hand, so the files of a burst stay in use when it drains; a spent file beyond them is
// deleted.
inline constexpr std::size_t kMaxSpareFiles = 256;

// Keeps the spent file `path`, which nobody reads any more, as a spare of its folder.
// False when the folder has kMaxSpareFiles spares already, the file has another name, or
// the rename failed: the caller deletes the file then.
bool KeepSpareFile(const std::string& path);
// The same for a file that was read elsewhere (the archive's link to a queue file), kept as
// a spare of `folder`, which must be on the same file system.
bool KeepSpareFile(const std::string& path, const std::string& folder);

// A spare of `folder`, now the caller's to write over and rename, or to delete; "" when
// the folder has none.
std::string TakeSpareFile(const std::string& folder);

}  // namespace fm
