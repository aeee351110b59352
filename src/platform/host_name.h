#pragma once
// The machine's name, as greetings and challenges show it.

#include <string>

namespace fm::platform {

// The host name with every character other than a letter, a digit or ".@-_" removed;
// "localhost" when the system has none.
std::string ComputerName();

}  // namespace fm::platform
