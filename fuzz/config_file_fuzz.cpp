// Any config.txt must load without a crash, and what the store writes back must settle:
// after one more load and save, loading and saving again changes nothing. (One extra
// round is allowed because the last key's value loses trailing "#" characters when it
// ends the file, which it does only from the first rewrite on.)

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
  {
    fm::CConfig config(folder);
    (void)config.GetInt("smtpd/listenport");
    (void)config.GetCertificate("127.0.0.1", 465);
  }
  { fm::CConfig settle(folder); }
  const std::string settled = ReadConfig(folder);
  fm::CConfig again(folder);
  if (ReadConfig(folder) != settled) std::abort();
  return 0;
}
