/*
 * Turns the rows of "_smtpsend_delivery_extraqueue" into folder paths, and at start creates those
 * folders along with the fixed working folders under the program folder, both lists read through
 * the config.
 */
#include "core/program_folders.h"

#include "core/config.h"
#include "core/text_util.h"
#include "platform/file_util.h"

namespace fm {

std::string ExtraQueueFolder(std::string_view row, const std::string& program_folder) {
  // A leading "/" is what makes a row absolute, so slashes are dropped at the end only.
  row = TrimRightView(TrimView(row), " \t\r\n\\/");
  // The length limit applies after trimming, and a row of only slashes trims to empty, so it names
  // no folder.
  if (row.empty() || row.size() > kMaxExtraQueueRow) return {};
  if (row.starts_with('/')) return std::string(row);
  return program_folder + "/" + std::string(row);
}

std::vector<std::string> ExtraQueueFolders(const CConfig& config) {
  std::vector<std::string> folders;
  const std::string rows = config.GetString("_smtpsend_delivery_extraqueue");
  std::string_view rest = rows;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string folder = ExtraQueueFolder(rest.substr(0, eol), config.ProgramFolder());
    // The last row needs no newline of its own; a CR left before each LF is removed by the trim.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  return folders;
}

void CreateProgramFolders(const CConfig& config) {
  for (const char* name : kProgramFolders) platform::MakeFolders(config.ProgramFolder() + "/" + name);
  for (const std::string& folder : ExtraQueueFolders(config)) platform::MakeFolders(folder);
}

}  // namespace fm
