/*
 * Each TempFolder makes a unique path from the process id and a counter shared by all instances,
 * clears any leftover at that path, and creates it; the helpers write, read and test files
 * relative to it, and the destructor deletes the whole tree.
 */
#pragma once
// A fresh folder under the system temporary folder, removed with everything in it when
// the test ends.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace fm::test {

class TempFolder {
 public:
  TempFolder() {
    // The atomic counter gives distinct names to folders made in one process, even from several
    // threads; the process id keeps parallel test runs apart.
    static std::atomic<int> counter{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("fm-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                .string();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes `content` to `relative`, creating its folders.
  void Write(const std::string& relative, const std::string& content) const {
    std::filesystem::path file = path_ + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  std::string Read(const std::string& relative) const {
    std::ifstream in(path_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool Exists(const std::string& relative) const { return std::filesystem::exists(path_ + "/" + relative); }

 private:
  std::string path_;
};

}  // namespace fm::test
