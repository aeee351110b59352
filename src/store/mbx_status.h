#pragma once
// The status record of one mailbox folder, "mbxx.dat": 48 bytes, little-endian, shared by
// every process and thread that opens the folder. It carries the folder flags, the message
// and unseen counters IMAP4 STATUS and POP3 STAT answer from without listing the folder,
// UIDVALIDITY and the last UID handed out.
//
// Every access opens the file and takes an exclusive open-file-description lock on its 48
// bytes for the read-modify-write. Threads of this process wait for each other first, asleep
// on an in-process lock per file, so only another process can refuse the file lock. A
// refused lock is retried: 20 yields, then 1 ms sleeps; a lock still refused after 2,500
// attempts means a holder that will never let go, and the process ends
// (ExitReason::kStatusFileLocked) so the supervisor starts a fresh one.
//
// Thread-safety: every member may be called from any thread; the file lock orders them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fm {

inline constexpr std::size_t kMbxStatusBytes = 48;
inline constexpr const char* kMbxStatusFile = "mbxx.dat";

// Folder status flags.
inline constexpr std::uint32_t kMbxSystem = 0x01;      // cannot be renamed or removed
inline constexpr std::uint32_t kMbxDefault = 0x02;     // one of the five default folders
inline constexpr std::uint32_t kMbxInbox = 0x08;
inline constexpr std::uint32_t kMbxTrash = 0x20;       // "Deleted Items"
inline constexpr std::uint32_t kMbxSubscribed = 0x40;
inline constexpr std::uint32_t kMbxCountsValid = 0x80;

// Size counter ceiling, in kilobytes.
inline constexpr std::uint32_t kMaxMbxSizeKb = 0x7CF00000;

struct MbxStatus {
  std::uint32_t flags = 0;
  std::uint32_t size_kb = 0;   // sum of the messages' sizes, each rounded up to whole KB
  std::uint32_t count = 0;
  std::uint32_t unseen = 0;
  std::uint32_t recent = 0;
  std::uint32_t uidvalidity = 0;
  std::uint32_t created_high = 0;  // offset 28: high word of created for rebuilt records
  std::int64_t created = 0;        // seconds since 1970
  std::uint32_t lastuid = 0;
};

std::string EncodeMbxStatus(const MbxStatus& status);
// False when `bytes` is shorter than kMbxStatusBytes.
bool DecodeMbxStatus(std::string_view bytes, MbxStatus& out);

// Kilobytes a message of `bytes` adds to the size counter (rounded up).
std::uint32_t SizeInKb(std::int64_t bytes);

// One folder's "mbxx.dat". Holds only the path; each call opens, locks and closes.
class MbxStatusFile {
 public:
  explicit MbxStatusFile(const std::string& folder_path);

  const std::string& Path() const { return path_; }
  bool Exists() const;

  // False when the file is missing, shorter than 48 bytes or cannot be opened.
  bool Read(MbxStatus& out) const;
  // As Read, without waiting for the lock. An update made meanwhile may be seen in part,
  // so this is only a quick look at the flags word, whose change it sees either before or
  // after, as a locked read a moment earlier or later would.
  bool Peek(MbxStatus& out) const;
  // Creates the file, which must not exist yet, synced to disk. False when it exists or
  // cannot be written (nothing is left behind then).
  bool Create(const MbxStatus& status) const;
  // Read-modify-write under the lock; `change` sees the current record and edits it in
  // place. A file shorter than 48 bytes reads as all zero. False, with nothing changed,
  // when the file cannot be opened.
  bool Update(const std::function<void(MbxStatus&)>& change) const;

  // Raises lastuid by one, writes it through to disk (a UID must never be handed out
  // twice, even across a power cut) and returns it; 0 when the file cannot be opened.
  std::uint32_t NextUID() const;
  // The same for `count` UIDs at once: returns the first of them; 0 on failure.
  std::uint32_t NextUIDs(std::uint32_t count) const;

  // Negative arguments count as 0. Adding caps unseen at count and the size at
  // kMaxMbxSizeKb; subtracting stops each counter at 0 and keeps the size at least 1 KB
  // while messages remain.
  bool AddCounts(int count, int unseen, int recent, std::int64_t bytes) const;
  bool SubCounts(int count, int unseen, int recent, std::int64_t bytes) const;

 private:
  std::string path_;
};

// One folder's record opened and locked once for several read-modify-writes by one thread,
// such as a group of appends taking its UIDs and then counting its files: the lock is
// held, for other threads and processes alike, until the object goes.
class MbxStatusHold {
 public:
  explicit MbxStatusHold(const MbxStatusFile& file);
  ~MbxStatusHold();
  MbxStatusHold(const MbxStatusHold&) = delete;
  MbxStatusHold& operator=(const MbxStatusHold&) = delete;

  // False when the record could not be opened and locked.
  explicit operator bool() const;
  // As MbxStatusFile::NextUIDs and Update, on the held record.
  std::uint32_t NextUIDs(std::uint32_t count);
  bool Update(const std::function<void(MbxStatus&)>& change);

 private:
  struct Record;
  std::unique_ptr<Record> record_;
};

}  // namespace fm
