#pragma once
// The queue as an administrator sees it: the messages waiting in the queue folders, one
// message's envelope and header, sending a delayed message again now, and removing one.
// A message is named "<folder>/<file name>" (for instance "delay/01702345678901234567.eml").
//
// Only files not yet claimed by a delivery worker (".eml") are listed or touched; a file
// claimed meanwhile simply fails the operation, since claiming and these operations are
// both renames or unlinks of the same name.

#include <string>
#include <string_view>

namespace fm {

// The folders looked at, in this order.
inline constexpr const char* kQueueControlFolders[] = {
    "queuel", "queuell", "queue", "queue1", "queue2", "queue3", "q1", "q2", "q3", "q4", "q5", "q6",
    "q7",     "q8",      "q9",    "q10",    "queuea", "queuea1", "delay", "report", "pickup"};

// One line per message, "<id>\t<bytes>\t<age in seconds>\t<X-Sender>\t<X-Rcpt-To>\r\n"
// (recipients on one line, separated by ","). At most `limit` lines.
std::string ListQueue(const std::string& program_folder, std::size_t limit);

enum class QueueResult { kOk, kInvalid, kNotFound, kFailed };

// The header block of the message (the envelope fields and the message's own header).
QueueResult ShowQueued(const std::string& program_folder, std::string_view id, std::string& header);
// Moves a message from "delay" (or any queue folder) into "queue", where it is picked at once.
QueueResult RetryQueued(const std::string& program_folder, std::string_view id);
QueueResult DeleteQueued(const std::string& program_folder, std::string_view id);

}  // namespace fm
