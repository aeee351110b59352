/*
 * Maps reception sequence numbers to queue folders and recognises queue file names and reception
 * folders. SpareFoldersOf relies on IsReceptionFolder, and both compare names against
 * ReceptionFolder's own results, so the two local folder names live only there.
 */
#include "delivery/queue_folders.h"

#include <algorithm>
#include <iterator>

namespace fm {
namespace {

constexpr const char* kGeneralFolders[] = {"queue", "queue1", "queue2", "queue3", "q1", "q2", "q3",
                                           "q4",    "q5",     "q6",     "q7",     "q8", "q9", "q10"};
constexpr int kGeneralCount = static_cast<int>(std::size(kGeneralFolders));

}  // namespace

bool IsQueueFileStem(std::string_view stem) {
  // An empty or shorter stem fails on size before front() is reached.
  return stem.size() == 20 && stem.front() == '0' &&
         stem.find_first_not_of("0123456789") == std::string_view::npos;
}

const char* ReceptionFolder(bool all_local, int sequence) {
  // Negative sequences fold to their absolute value, so -3 picks the same folder as 3.
  if (sequence < 0) sequence = -sequence;
  if (all_local) return sequence % 2 == 0 ? "queuel" : "queuell";
  // For example, sequence 15 gives index 15 % 14 = 1, which is "queue1".
  return kGeneralFolders[sequence % kGeneralCount];
}

bool IsReceptionFolder(const std::string& program_folder, std::string_view folder) {
  // For program folder "/p", "/p/queue" passes, while "/pq" fails on size and "/pqueue" fails for
  // lacking the slash.
  if (folder.size() <= program_folder.size() + 1 || !folder.starts_with(program_folder) ||
      folder[program_folder.size()] != '/')
    return false;
  const std::string_view name = folder.substr(program_folder.size() + 1);
  if (name == ReceptionFolder(true, 0) || name == ReceptionFolder(true, 1)) return true;
  return std::find(std::begin(kGeneralFolders), std::end(kGeneralFolders), name) != std::end(kGeneralFolders);
}

std::vector<std::string> SpareFoldersOf(const std::string& program_folder, std::string_view folder) {
  if (!IsReceptionFolder(program_folder, folder)) return {};
  const std::string_view name = folder.substr(program_folder.size() + 1);
  std::string_view next;
  if (name == ReceptionFolder(true, 0)) {
    next = ReceptionFolder(true, 1);
  } else if (name == ReceptionFolder(true, 1)) {
    next = ReceptionFolder(true, 0);
  } else {
    const auto at = std::find(std::begin(kGeneralFolders), std::end(kGeneralFolders), name);
    // The find cannot miss here because IsReceptionFolder already matched; "q10" wraps to "queue".
    next = kGeneralFolders[(at - std::begin(kGeneralFolders) + 1) % kGeneralCount];
  }
  return {std::string(folder), program_folder + "/" + std::string(next)};
}

}  // namespace fm
