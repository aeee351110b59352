#pragma once
// The private upload folder of one web session: files a web-mail user attaches while
// composing a message live in "<file store folder>/<session id>" until the message is sent
// or the session ends. The folder is made on first write.
//
// File names come from the front end: only plain names are taken (no "/", not "." or "..",
// no NUL, at most kMaxSessionFileName bytes), so a name can never leave the folder.
//
// Thread-safety: the operations touch only the file system; two sessions never share a
// folder, and one session's requests are served one at a time.

#include <string>
#include <string_view>
#include <vector>

namespace fm {

inline constexpr std::size_t kMaxSessionFileName = 255;

bool IsPlainFileName(std::string_view name);

class CSessionFile {
 public:
  explicit CSessionFile(std::string folder) : folder_(std::move(folder)) {}

  const std::string& Folder() const { return folder_; }
  // Creates `name` anew (or appends to it) with `bytes`. False for a bad name or a failed write.
  bool Write(std::string_view name, std::string_view bytes, bool append);
  // The whole file, at most `max_bytes`; false when missing, larger or unreadable.
  bool Read(std::string_view name, std::string& out, std::size_t max_bytes) const;
  bool Remove(std::string_view name);
  // Removes every file and the folder itself.
  void RemoveAll();
  // Names and sizes of the files, by name.
  struct Entry {
    std::string name;
    std::uint64_t size = 0;
  };
  std::vector<Entry> List() const;

 private:
  std::string folder_;
};

}  // namespace fm
