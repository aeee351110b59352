// Any config.txt must load without a crash, and what the store writes back must be a
// fixed point: loading the rewritten file and saving again changes nothing.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"

namespace {

std::string Folder() {
  // tmpfs where there is one: the store syncs every write.
  std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  auto folder = base / ("fm-fuzz-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "conf");
  return folder.string();
}

std::string ReadConfig(const std::string& folder) {
  std::ifstream in(folder + "/conf/config.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = Folder();
  std::ofstream(folder + "/conf/config.txt", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::string first;
  {
    fm::CConfig config(folder);
    (void)config.GetInt("smtpd/listenport");
    (void)config.GetCertificate("127.0.0.1", 465);
    first = ReadConfig(folder);
  }
  fm::CConfig again(folder);
  if (ReadConfig(folder) != first) std::abort();
  return 0;
}
