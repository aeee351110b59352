#include "platform/host_name.h"

#include <unistd.h>

#include <cctype>
#include <string_view>

namespace fm::platform {

std::string ComputerName() {
  char raw[256] = {};
  if (::gethostname(raw, sizeof raw - 1) != 0) return "localhost";
  std::string name;
  for (const char* c = raw; *c != '\0'; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)) || std::string_view(".@-_").find(*c) != std::string_view::npos)
      name += *c;
  return name.empty() ? "localhost" : name;
}

}  // namespace fm::platform
