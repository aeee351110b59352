#pragma once
// One stored message file. The header block is read once when the object is made; the
// file's first line ("X-Mime-Parser", see mime_structure.h) gives the part layout and the
// message flags, so nothing here scans the body of a large message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace fm {

// Longest header block read. Most headers are a few kilobytes, but mailing-list software
// and spam filters can pile up hundreds of kilobytes of Received and signature lines, so
// the bound is generous; a file without an end of header within it keeps the first
// kMaxMailHeader bytes as its header.
inline constexpr std::size_t kMaxMailHeader = 16 * 1024 * 1024;
// Longest part header read for get_PartList; the rest of a longer one is ignored.
inline constexpr std::size_t kMaxPartHeader = 64 * 1024;
// A file whose stored "X-Mime-Parser" line is missing or damaged is parsed afresh for
// get_PartList when it is no larger than this; a larger one lists no parts.
inline constexpr std::size_t kMaxReparsedMessage = 64 * 1024 * 1024;

// Builds what a delivery stores: the "X-Mime-Parser" line for `message` with `flags`,
// followed by the message itself.
std::string BuildStoredMessage(std::string_view message, int flags);

// When a message was sent, read from its header text: the Date field when `use_date`, else
// the date after the last ";" of the first Received field; each falls back to the other
// when it is missing or unreadable. 0 when neither is usable.
std::int64_t SentDateOf(std::string_view header, bool use_date);

class CMail {
 public:
  // Opens the message file at `path` and reads its header block: the bytes up to and
  // including the first CR LF CR LF (see kMaxMailHeader). nullptr when the file cannot be
  // opened or is not a regular file.
  static std::unique_ptr<CMail> Open(std::string path);
  // Opens the message file for a change of its flags: reads only its first field (the
  // "X-Mime-Parser" line, which holds them), in small reads without read-ahead, and keeps
  // the file open for put_Flags. get_Header then holds that field alone. `fd`, when valid,
  // is the file opened for reading and writing already. nullptr as for Open.
  static std::unique_ptr<CMail> OpenForFlags(std::string path, platform::UniqueFd fd = {});

  // The header block, the blank line ending it included.
  const std::string& get_Header() const { return header_; }
  // A header value (see GetHeader); empty when the field is absent.
  std::string get_Field(std::string_view name) const;
  const std::string& get_Path() const { return path_; }
  // The last component of the path without ".eml": the message name its folder knows.
  const std::string& get_Name() const { return name_; }
  // File size in bytes when opened.
  std::uint64_t get_Size() const { return size_; }
  // The number after the last "." of the name; 0 when there is none or it is not a
  // number that fits 32 bits.
  std::uint32_t get_UID() const;

  // When the message arrived, as seconds since 1970: a name starting with "0" carries it
  // as the 14 digits YYYYMMDDhhmmss in local time after that "0"; otherwise the date after
  // the last ";" of the first Received field, else the Date field. 0 when none is usable.
  std::int64_t get_InternalDate();
  // SentDateOf over this message's header.
  std::int64_t get_SentDate(bool use_date);

  // The five flag digits of the "X-Mime-Parser" field, which counts only as the file's
  // first line (one further down came with the message) (\Seen 0x01, \Answered 0x02,
  // \Flagged 0x08, \Deleted 0x20, \Draft 0x40); -1 when the field or its digits are
  // missing or damaged.
  int get_Flags() const;
  // Rewrites the five flag digits in the file in place, with a single 5-byte write at
  // their offset followed by fdatasync, so concurrent readers see either the old or the
  // new digits and the file size never changes; the cached header follows. Returns false
  // without touching the file when the header has no usable flags field or `flags` lies
  // outside 0..99999, and false when the file cannot be written.
  //
  // Hook for the folder classes: the flags overlay (taking flags the file cannot hold and
  // dropping the path once the write succeeds), the folder's unseen counter and the
  // collection's index entry are updated by the caller around this call, not here.
  // With `sync` false the write is left to the page cache; the caller syncs a batch of
  // changes at once (IMAP4 STORE over a whole folder).
  bool put_Flags(int flags, bool sync = true);

  // The attachment summary for remote and web access: one line per leaf part that has a
  // name of its own or is not the first text part, as
  // "<name>;pos=<offset>,<length>;contentid=<id>;contenttype=<type>;contentlocation=<loc>"
  // CR LF. The offset is counted in the file (the "X-Mime-Parser" line included), the type
  // is the media type without parameters, and line breaks in names and values become
  // blanks so that every part stays on one line. Nameless parts are called
  // "ATT" + the part's number (from 1) + an extension (see AttachmentName).
  std::string get_PartList() const;

 private:
  CMail(std::string path, std::string header, std::uint64_t size);

  // Offset within the header (and the file) of the five flag digits, or npos.
  std::size_t FlagDigitsOffset() const;

  std::string path_;
  std::string name_;
  std::string header_;
  platform::UniqueFd fd_;  // open for writing (OpenForFlags only)
  std::uint64_t size_ = 0;
  std::optional<std::int64_t> internal_date_;
};

}  // namespace fm
