#pragma once
// The working folders under the program folder, and the extra queue folders an operator
// can add with "_smtpsend_delivery_extraqueue".

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

class CConfig;

// Created at start, in this order.
inline constexpr std::array<const char*, 33> kProgramFolders = {
    "queue", "queue1", "queue2", "queue3", "queuel", "queuell", "queuea", "queuea1",
    "delay", "report", "pending", "lpending", "log", "debuglog", "temp", "vtemp",
    "conf", "config", "data", "domainkeys", "archivetemp", "pickup",
    "q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9", "q10", "lock"};

// The folders that hold queue files and are repaired at start.
inline constexpr std::array<const char*, 21> kQueueFolders = {
    "queue", "queue1", "queue2", "queue3", "queuel", "queuell", "queuea", "queuea1",
    "delay", "report", "pickup",
    "q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9", "q10"};

// Longest extra queue folder row that is honoured; longer rows are ignored.
inline constexpr std::size_t kMaxExtraQueueRow = 219;

// The folder a row of "_smtpsend_delivery_extraqueue" names, or empty text when the row
// names none (blank, or longer than kMaxExtraQueueRow). A row starting with "/" is an
// absolute folder; any other row is relative to the program folder. Trailing slashes and
// backslashes are dropped.
std::string ExtraQueueFolder(std::string_view row, const std::string& program_folder);

// Every folder the extra-queue list names, in list order.
std::vector<std::string> ExtraQueueFolders(const CConfig& config);

// Creates the working folders (0700, since the process umask is 077) and the extra queue
// folders with their missing parents. Failures are ignored: a read-only program folder
// leaves the server running with what exists.
void CreateProgramFolders(const CConfig& config);

}  // namespace fm
