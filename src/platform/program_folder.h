#pragma once
// The program folder: base of every relative path the server uses (queue folders,
// conf, log, data by default). It is the folder of the running executable unless the
// environment names another one, which is how packages and tests run several servers
// from one binary.

#include <string>

namespace fm::platform {

// Environment variable that overrides the program folder.
inline constexpr const char* kHomeVariable = "FERRYMAIL_HOME";

// The program folder without a trailing "/". Computed once; thread-safe.
const std::string& ProgramFolder();

// The folder holding the running executable (from /proc/self/exe), without a trailing "/".
std::string ExecutableFolder();

// ProgramFolder() + "/" + relative.
std::string ProgramPath(std::string_view relative);

}  // namespace fm::platform
