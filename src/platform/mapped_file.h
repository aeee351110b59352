#pragma once
// A read-only view of an open file's first bytes through a shared mapping, for readers
// that must look at a whole large file at once (the end-of-data checks parse a message of
// up to tens of megabytes): the pages come from the page cache instead of being copied
// onto the heap, and the kernel can drop them again under memory pressure.
//
// Thread-safety: one object belongs to one thread; the view may be read from any thread
// while the object lives.

#include <cstddef>
#include <string_view>

namespace fm::platform {

class MappedFile {
 public:
  MappedFile() = default;
  // Maps the first `length` bytes of `fd` read-only. An empty view when `length` is 0 or
  // the mapping fails (errno set then).
  MappedFile(int fd, std::size_t length);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  bool Mapped() const { return data_ != nullptr; }
  std::string_view Text() const { return {static_cast<const char*>(data_), length_}; }

 private:
  void Unmap();
  void* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace fm::platform
