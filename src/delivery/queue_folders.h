#pragma once
// Where accepted messages wait for delivery. Reception spreads messages over several
// queue folders by a running sequence number, so many scanners can pick them in parallel,
// and keeps messages for local recipients only in folders of their own, which are picked
// first.
//
// A queue file is named "0" + the local time to the millisecond + the two-digit sequence
// (UniqueStem, store/message_names.h) with ".tmp" while received, ".eml" when queued and
// ".out" once claimed by a delivery worker.

#include <string>
#include <string_view>
#include <vector>

namespace fm {

inline constexpr std::string_view kQueuedSuffix = ".eml";

// Sequence numbers run 0..98 and wrap.
inline constexpr int kQueueSequenceLimit = 99;
inline int NextQueueSequence(int sequence) { return (sequence + 1) % kQueueSequenceLimit; }

// Whether `stem` (a file name without its extension) has the shape of the names the server
// gives queue files: "0" and nineteen more digits.
bool IsQueueFileStem(std::string_view stem);

// The folder (relative to the program folder) a received message goes to: "queuel" or
// "queuell" when every recipient is local, else one of the fourteen general folders.
const char* ReceptionFolder(bool all_local, int sequence);

// Whether `folder` (a full path) is one of the ReceptionFolder folders of `program_folder`:
// a folder whose spent queue files the next received messages can reuse.
bool IsReceptionFolder(const std::string& program_folder, std::string_view folder);

// Where a spent queue file of the reception folder `folder` (a full path) may wait as a
// spare: `folder` itself, then, when that one has all the spares it keeps, the reception
// folder next to it ("queuel" and "queuell" for each other; each general folder for the
// one before it, the first for the last). Reception spreads messages over the folders by turns, so one folder's
// spares may pile up while its neighbour runs out; passing the surplus on keeps the files
// in use instead of deleting one and creating another. Empty when `folder` is not a
// reception folder.
std::vector<std::string> SpareFoldersOf(const std::string& program_folder, std::string_view folder);

}  // namespace fm
