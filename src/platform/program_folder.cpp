/*
 * Finds the base folder for relative paths. It is the absolute form of the environment override
 * when that is set and non-empty, and otherwise the executable's folder. It is computed once, and
 * ProgramPath joins relative paths onto it.
 */
#include "platform/program_folder.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace fm::platform {

namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ComputeProgramFolder() {
  const char* home = std::getenv(kHomeVariable);
  if (home != nullptr && *home != '\0') {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(home, ec);
    // If absolute fails, the variable is used as written; either way "/srv/fm//" becomes
    // "/srv/fm", while "/" stays "/".
    return WithoutTrailingSlashes(ec ? std::string(home) : absolute.string());
  }
  return ExecutableFolder();
}

}  // namespace

std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  // readlink does not terminate the buffer, so the string is built from the returned length.
  std::string exe(buffer, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  // An executable directly under the root, such as "/server", yields "/" rather than an empty
  // string.
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

const std::string& ProgramFolder() {
  static const std::string folder = ComputeProgramFolder();
  return folder;
}

std::string ProgramPath(std::string_view relative) {
  std::string path = ProgramFolder();
  // Keeps the root folder from producing "//conf".
  if (path != "/") path += '/';
  path += relative;
  return path;
}

}  // namespace fm::platform
