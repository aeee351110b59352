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

}  // namespace fm
