#pragma once
// The per-message index entry of a mailbox folder and its on-disk copy "idx1.dat". The
// entry has one fixed 248-byte layout, used both in memory and in the file, so a folder
// of 100,000 messages loads with one read and no parsing, and costs 24 MB of memory.
//
// "idx1.dat" is the entries one after another, nothing else. It is kept only for folders
// of more than kIndexThreshold messages; smaller folders are listed from their files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

inline constexpr const char* kIndexFile = "idx1.dat";
inline constexpr std::size_t kIndexThreshold = 300;
// A stored message file is never smaller: anything shorter is a leftover of a failed write.
inline constexpr std::uint64_t kMinMessageBytes = 128;
// Longest text kept in the name, subject, from and to fields.
inline constexpr std::size_t kIndexTextMax = 50;

// Message flags, as stored in the five digits of "X-Mime-Parser".
inline constexpr int kFlagSeen = 0x01;
inline constexpr int kFlagAnswered = 0x02;
inline constexpr int kFlagFlagged = 0x08;
inline constexpr int kFlagDeleted = 0x20;
inline constexpr int kFlagDraft = 0x40;

struct MailIndexEntry {
  char name[kIndexTextMax + 1] = {};     // file name without ".eml"
  char subject[kIndexTextMax + 1] = {};  // decoded, lower-cased
  char from[kIndexTextMax + 1] = {};     // display name (or address), lower-cased
  char to[kIndexTextMax + 1] = {};       // the same for the first recipient
  std::uint32_t reserved1 = 0;
  std::int64_t date = 0;                 // internal date, seconds since 1970
  std::uint32_t size_low = 0;
  std::uint32_t size_high = 0;
  std::uint32_t flags = 0;
  std::uint32_t uid = 0;
  std::uint32_t parsed = 0;      // subject, from, to and flags were read from the file
  std::uint32_t sort_key = 0;    // in memory only: the view the entry was last sorted in
  std::uint32_t position = 0;    // in memory only: its position there
  std::uint32_t reserved2 = 0;

  std::string_view Name() const;
  std::uint64_t Size() const { return (std::uint64_t{size_high} << 32) | size_low; }
  void SetSize(std::uint64_t bytes);
};
static_assert(sizeof(MailIndexEntry) == 248, "the index entry layout is fixed");

// Copies `text` into a field, cut to kIndexTextMax bytes (never inside a UTF-8 sequence)
// and NUL-terminated.
void SetIndexText(char (&field)[kIndexTextMax + 1], std::string_view text);

// Reads "idx1.dat" of `folder`. False when the file is missing or unusable: its size is not
// a non-zero multiple of 248, or an entry's name does not start with "0", is not a safe
// file name (no "/", NUL-terminated) or its size is below kMinMessageBytes. The caller
// deletes an unusable file and lists the folder instead.
bool ReadIndexFile(const std::string& folder, std::vector<MailIndexEntry>& out);
// The same check on bytes already read, for the reader and its fuzz target.
bool DecodeIndex(std::string_view bytes, std::vector<MailIndexEntry>& out);

// Replaces "idx1.dat" of `folder` with `entries` (written to a temporary file, synced and
// renamed over, so a crash leaves the old index or the new one). False on failure.
bool WriteIndexFile(const std::string& folder, const std::vector<MailIndexEntry>& entries);
// Appends one entry to an existing "idx1.dat"; false when it does not exist.
bool AppendIndexEntry(const std::string& folder, const MailIndexEntry& entry);
void DeleteIndexFile(const std::string& folder);

}  // namespace fm
