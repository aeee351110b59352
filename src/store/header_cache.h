#pragma once
// The header-field cache of a mailbox folder, "fields1.dat" beside "idx1.dat": for each
// message its MIME tree with the header fields that describe it (mime_tree.h), so that
// ENVELOPE, BODYSTRUCTURE, part fetches and header searches over a folder read one file
// instead of opening every message. The layout is in docs/mailboxes.md.
//
// It is only a cache. "idx1.dat" and the message files stay the truth: a record counts
// only for the message file of its name and size, every record is checked (length, hash,
// a strict tree reader) before it is used, and a file that is missing, damaged or of
// another format version is thrown away and rebuilt as messages are read again. Records
// are appended with single writes and never rewritten in place; compacting writes a new
// file and renames it over the old one. Nothing here is synced: a crash loses at worst
// records, which are made again from the messages.
//
// Thread-safety: none; the owning collection calls it under its lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mime/mime_tree.h"
#include "platform/unique_fd.h"

namespace fm {

inline constexpr const char* kHeaderCacheFile = "fields1.dat";
inline constexpr const char* kHeaderCacheNewFile = "fields1.new.dat";  // while it is replaced
inline constexpr std::string_view kHeaderCacheMagic = "FMHC";
inline constexpr std::uint32_t kHeaderCacheVersion = 1;
inline constexpr std::size_t kHeaderCacheHeaderSize = 16;
// Record framing: u32 body length and u32 FNV-1a hash of the body.
inline constexpr std::size_t kHeaderCacheFrameSize = 8;
// A record body above this is damage: real trees with their fields take a few kilobytes.
inline constexpr std::size_t kMaxHeaderCacheRecord = std::size_t{4} << 20;

// One intact record of a cache file.
struct HeaderCacheRecord {
  std::string_view name;   // message file name without ".eml"
  std::uint64_t size = 0;  // the message file's size the tree belongs to
  std::string_view tree;   // EncodeMimeTree bytes
};

// Whether `bytes` starts with the header of a cache file this version reads.
bool IsHeaderCacheHeader(std::string_view bytes);
// The file header of this version.
std::string HeaderCacheHeader();
// A framed record for `name` and `size` with the tree `tree` (EncodeMimeTree bytes).
std::string HeaderCacheRecordBytes(std::string_view name, std::uint64_t size, std::string_view tree);

// Reads the framed records at the front of `bytes` (what follows the file header, or a
// part of it) and calls visit(record, offset, length) for each intact one, offset and
// length those of the whole framed record within `bytes`. Stops at the first record that
// is damaged (bad length or hash, a malformed body) and returns the number of bytes of
// intact records read; `damaged` tells whether it stopped at damage rather than at a
// record that runs past the end of `bytes` (which a longer read may complete). The tree
// bytes are checked by the caller that decodes them (DecodeMimeTree).
std::size_t ScanHeaderCache(
    std::string_view bytes, bool& damaged,
    const std::function<void(const HeaderCacheRecord&, std::size_t, std::size_t)>& visit);

class CHeaderCache {
 public:
  explicit CHeaderCache(std::string folder);

  // Whether the file was read since the last Close.
  bool IsOpen() const { return scanned_; }
  // Reads the file in blocks and remembers where each message's record lies; a file of
  // another format is replaced by an empty one, a damaged tail cut off.
  void Open();
  // The tree of message `name` whose file holds `size` bytes, when the cache has an
  // intact record of it. A record that fails its checks is forgotten. Opens the file
  // first when needed.
  bool Find(std::string_view name, std::uint64_t size, MimePart& out);
  // Find for many messages at once: out[i] is set for each (names[i], sizes[i]) the cache
  // holds. The records are read in file order, neighbours together in reads of up to
  // kBatchRead bytes, so a folder's worth costs a few reads instead of one per message.
  void FindMany(const std::vector<std::string_view>& names, const std::vector<std::uint64_t>& sizes,
                std::vector<std::optional<MimePart>>& out);
  // Adds the tree of message `name` (file of `size` bytes), replacing any record it had.
  // Appends to the file without reading it first, so storing a message into a large
  // folder costs one write.
  void Put(std::string_view name, std::uint64_t size, const MimePart& tree);
  // Forgets the records of messages not named in `live`; once more than half the file is
  // such dead records, the file is rewritten with the live ones only.
  void Retain(const std::vector<std::string_view>& live);
  // Forgets everything read; the next use reads the file again.
  void Close();
  // Deletes the file, for a folder emptied or renumbered.
  void Delete();

 private:
  struct Slot {
    std::uint64_t offset = 0;  // of the framed record in the file
    std::uint32_t length = 0;  // of the framed record
  };
  // Slots are found by a 64-bit hash of the message name rather than the name itself: a
  // third of the memory for a large folder. Two names of one hash only cost a miss, since a
  // record is used only when the name it holds is the one asked for.
  using Slots = std::unordered_map<std::uint64_t, Slot>;
  static std::uint64_t Key(std::string_view name) { return std::hash<std::string_view>()(name); }
  static constexpr std::size_t kBatchRead = std::size_t{256} << 10;

  std::string Path() const;
  // The file opened for reading and appending, made (header only) when it is missing or
  // not of this format; invalid when it cannot be made.
  platform::UniqueFd OpenFile() const;
  // Replaces the file by a new one holding the header and `records`, opened as OpenFile
  // opens it; invalid on failure.
  platform::UniqueFd Replace(std::string_view records) const;
  void Compact();
  // Decodes the framed record `bytes` if it is intact and describes message `name` of `size`
  // bytes; otherwise forgets the slot, so the tree is made again from the message. With
  // `hashed` false the hash is not checked again (see Unchanged).
  bool Decode(Slots::iterator slot, std::string_view bytes, std::string_view name, std::uint64_t size,
              MimePart& out, bool hashed);
  struct FileState {
    std::int64_t size = -1;  // -1: unknown, every record is hashed again
    std::int64_t modified_ns = 0;
  };
  static FileState StateOf(int fd);
  // Notes the file's size and modification time after this object read or wrote it.
  void Remember();
  // Whether the file is as this object last left it: then every record a slot points to
  // had its hash checked when it was read or was written here, and is not hashed again.
  bool Unchanged() const;

  std::string folder_;
  platform::UniqueFd fd_;
  bool scanned_ = false;
  Slots slots_;
  std::size_t dead_ = 0;  // records in the file no slot points to
  FileState known_;
};

}  // namespace fm
