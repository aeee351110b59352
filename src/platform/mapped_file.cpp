/*
 * Maps a file read-only and unmaps it when the object is destroyed or assigned over. A move takes
 * the mapping and leaves the source empty, so only one object unmaps it.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>

#include <utility>

namespace fm::platform {

MappedFile::MappedFile(int fd, std::size_t length) {
  // mmap refuses a zero length, so an empty file gives an empty, unmapped view.
  if (fd < 0 || length == 0) return;
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return;
  // The readers go through the file from front to back once.
  ::madvise(data, length, MADV_SEQUENTIAL);
  data_ = data;
  length_ = length;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { Unmap(); }

void MappedFile::Unmap() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

}  // namespace fm::platform
