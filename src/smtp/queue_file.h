#pragma once
// The queue file a message is received into: the server's header block, then the client's
// data exactly as it came over the wire (dots stay doubled) up to the end-of-data mark,
// which is cut off. A message stays in memory up to kSpillBytes; a larger one moves into
// an unnamed file in a queue folder, which disappears by itself when the message is
// dropped or the process dies. Commit gives the message its queue name only once it is
// complete and on disk, so a queue folder never shows a partial message, and a message
// whose "250" was sent survives a crash.
//
// Thread-safety: one object per SMTP session, used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mapped_file.h"
#include "smtp/data_checks.h"

namespace fm {

class NewMessageFile;

class CQueueFile {
 public:
  static constexpr std::size_t kSpillBytes = 131072;

  explicit CQueueFile(std::string program_folder);
  ~CQueueFile();

  CQueueFile(const CQueueFile&) = delete;
  CQueueFile& operator=(const CQueueFile&) = delete;

  // Starts a message, dropping any earlier one that was not committed. `sequence_seed`
  // starts the file-name sequence the first time only.
  void Open(bool all_local, int sequence_seed);

  // Appends the server's own bytes (the header block, or the empty line a message without
  // one gets). False when the disk refused them.
  bool Write(std::string_view data);

  // Appends client data up to and including the end-of-data mark "\r\n.\r\n" (which may be
  // split over several calls) and returns how many bytes of `chunk` that took: all of them,
  // or fewer when the mark ends inside the chunk (the rest belongs to the next command).
  // The mark is cut off once found and the message is complete. `failed` is set when the
  // disk refused the data.
  std::size_t WriteData(std::string_view chunk, bool& failed);

  bool Complete() const { return complete_; }
  // The client's data held a CR without LF or an LF without CR.
  bool BareLineEndSeen() const { return line_ends_.seen(); }
  std::uint64_t Size() const;

  // The first `max` bytes (fewer when the message is shorter).
  bool ReadFront(std::size_t max, std::string& out) const;
  // Replaces the first `old_size` bytes with `bytes`, which may differ in length.
  bool ReplaceFront(std::size_t old_size, std::string_view bytes);
  // The whole message, and replacing it (for small messages only: both hold it in memory).
  bool ReadAll(std::string& out) const;
  bool ReplaceAll(std::string_view bytes);
  // The whole message for readers that only look: the bytes in memory while the message is
  // small, else a read-only mapping of the file kept in `mapping`, so a large message is
  // not copied onto the heap. `view` stays valid until the message changes and while
  // `mapping` lives. False when the file cannot be mapped.
  bool ViewAll(platform::MappedFile& mapping, std::string_view& view) const;

  // Names the complete message "<queue folder>/<name>.eml" and makes it durable. Returns
  // the path, or "" (errno set) when it could not be stored; the message is dropped then.
  std::string Commit();
  // Drops the message.
  void Abort();

 private:
  bool Spill();
  void RememberTail(std::string_view data);
  bool Store(std::string_view data);
  // Drops the dot a client puts in front of every data line that begins with one.
  std::string Unstuff(std::string_view data);

  const std::string program_folder_;
  int sequence_ = 0;
  bool all_local_ = false;
  bool complete_ = false;
  BareLineEndScanner line_ends_;
  std::string tail_;    // the last bytes the client sent, to find a mark split over chunks
  bool line_start_ = true;  // the next data byte begins a line
  std::string memory_;  // the message while it is small
  std::unique_ptr<NewMessageFile> file_;
};

}  // namespace fm
