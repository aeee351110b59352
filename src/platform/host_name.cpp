/*
 * Returns the machine's host name, filtered to letters, digits and ".@-_", from a cache shared by
 * all threads under one mutex and reread once it is over five seconds old.
 */
#include "platform/host_name.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <string_view>

namespace fm::platform {

namespace {

std::string ReadComputerName() {
  char raw[256] = {};
  // One byte is held back, so the zeroed buffer still ends in a terminator if gethostname
  // truncates the name without one.
  if (::gethostname(raw, sizeof raw - 1) != 0) return "localhost";
  std::string name;
  for (const char* c = raw; *c != '\0'; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)) || std::string_view(".@-_").find(*c) != std::string_view::npos)
      name += *c;
  return name.empty() ? "localhost" : name;
}

}  // namespace

std::string ComputerName() {
  // Every message asks several times; a renamed machine is noticed within a few seconds.
  constexpr auto kKeep = std::chrono::seconds(5);
  static std::mutex lock;
  static std::string name;
  static std::chrono::steady_clock::time_point read_at;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(lock);
  if (name.empty() || now - read_at > kKeep) {
    name = ReadComputerName();
    read_at = now;
  }
  return name;
}

}  // namespace fm::platform
