#include "store/mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/text_util.h"
#include "mime/attachment_names.h"
#include "mime/header_fields.h"
#include "mime/mail_dates.h"
#include "mime/mime_structure.h"
#include "platform/file_util.h"
#include "platform/unique_fd.h"
#include "store/message_names.h"

namespace fm {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kParserField = "X-Mime-Parser";
constexpr std::string_view kFlagsKey = ";flags=\"";
constexpr std::size_t kFlagDigits = 5;
constexpr std::size_t kReadChunk = 64 * 1024;
// Most headers fit in a few kilobytes: the first read is small, so reading the headers of a
// whole folder (IMAP4 ENVELOPE, SEARCH) does not read whole small messages.
constexpr std::size_t kFirstReadChunk = 8 * 1024;
// The "X-Mime-Parser" line is some 100 bytes, more for a message of many parts.
constexpr std::size_t kFlagReadChunk = 1024;
// The header block at the front of `part`: up to and including its empty line (CR LF or
// bare LF), or all of it when there is none.
std::string_view PartHeader(std::string_view part) {
  for (std::size_t pos = 0; pos < part.size();) {
    std::size_t newline = part.find('\n', pos);
    if (newline == std::string_view::npos) break;
    std::string_view line = part.substr(pos, newline + 1 - pos);
    if (line == "\n" || line == "\r\n") return part.substr(0, newline + 1);
    pos = newline + 1;
  }
  return part;
}

// Removes line breaks (unfolding a folded value), so that the text fits on one line.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool HasOwnName(std::string_view part_header) {
  std::string field, name;
  if (GetHeader(part_header, "Content-Disposition", field) && GetParam(field, "filename", name) &&
      !TrimView(name).empty())
    return true;
  return GetHeader(part_header, "Content-Type", field) && GetParam(field, "name", name) &&
         !TrimView(name).empty();
}

bool ReadDate(std::string_view value, std::int64_t& seconds) {
  return !value.empty() && ParseDate(value, seconds);
}

}  // namespace

std::int64_t SentDateOf(std::string_view header, bool use_date) {
  std::int64_t from_date = 0, from_received = 0;
  std::string received, date;
  GetHeader(header, "Received", received);
  GetHeader(header, "Date", date);
  std::size_t semicolon = received.rfind(';');
  bool have_received = semicolon != std::string::npos &&
                       ReadDate(std::string_view(received).substr(semicolon + 1), from_received);
  bool have_date = ReadDate(date, from_date);
  if (use_date) return have_date ? from_date : (have_received ? from_received : 0);
  return have_received ? from_received : (have_date ? from_date : 0);
}

std::string BuildStoredMessage(std::string_view message, int flags) {
  std::string stored = MimeParserLine(ParseMimeStructure(message), flags);
  stored += message;
  return stored;
}

CMail::CMail(std::string path, std::string header, std::uint64_t size)
    : path_(std::move(path)), header_(std::move(header)), size_(size) {
  std::size_t slash = path_.rfind('/');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (name_.size() > kMessageSuffix.size() && name_.ends_with(kMessageSuffix))
    name_.resize(name_.size() - kMessageSuffix.size());
}

std::unique_ptr<CMail> CMail::Open(std::string path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  std::string header;
  std::string chunk;
  while (header.size() < kMaxMailHeader) {
    const std::size_t wanted = header.empty() ? kFirstReadChunk : kReadChunk;
    if (!platform::ReadAt(fd.get(), header.size(), std::min(wanted, kMaxMailHeader - header.size()), chunk))
      return nullptr;
    if (chunk.empty()) break;
    // The end may straddle two chunks, so the search starts a few bytes back.
    std::size_t from = header.size() >= kHeaderEnd.size() ? header.size() - (kHeaderEnd.size() - 1) : 0;
    header += chunk;
    std::size_t end = header.find(kHeaderEnd, from);
    if (end != std::string::npos) {
      header.resize(end + kHeaderEnd.size());
      break;
    }
  }
  return std::unique_ptr<CMail>(
      new CMail(std::move(path), std::move(header), static_cast<std::uint64_t>(info.st_size)));
}

std::unique_ptr<CMail> CMail::OpenForFlags(std::string path, platform::UniqueFd fd) {
  if (!fd) fd = platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  // Only the first page or so is wanted, however large the file: no read-ahead.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
  std::string field;
  std::string chunk;
  for (;;) {
    // The field ends at a line break followed by anything but a blank or a tab.
    std::size_t end = std::string::npos;
    for (std::size_t newline = field.find('\n'); newline != std::string::npos && newline + 1 < field.size();
         newline = field.find('\n', newline + 1)) {
      if (field[newline + 1] != ' ' && field[newline + 1] != '\t') {
        end = newline + 1;
        break;
      }
    }
    if (end != std::string::npos) {
      field.resize(end);
      break;
    }
    if (field.size() >= kMaxMailHeader) break;
    if (!platform::ReadAt(fd.get(), field.size(), kFlagReadChunk, chunk)) return nullptr;
    if (chunk.empty()) break;
    field += chunk;
  }
  std::unique_ptr<CMail> mail(new CMail(std::move(path), std::move(field), static_cast<std::uint64_t>(info.st_size)));
  mail->fd_ = std::move(fd);
  return mail;
}

std::string CMail::get_Field(std::string_view name) const {
  std::string value;
  GetHeader(header_, name, value);
  return value;
}

std::uint32_t CMail::get_UID() const { return UidOfName(name_); }

std::int64_t CMail::get_InternalDate() {
  if (internal_date_) return *internal_date_;
  std::int64_t seconds = 0;
  if (!DateOfName(name_, seconds)) seconds = get_SentDate(false);
  internal_date_ = seconds;
  return seconds;
}

std::int64_t CMail::get_SentDate(bool use_date) { return SentDateOf(header_, use_date); }

std::size_t CMail::FlagDigitsOffset() const {
  std::string value;
  std::size_t start = 0, end = 0;
  // Only the file's first line is the server's own; a field of that name further down
  // came with the message and says nothing about this file.
  if (!GetHeader(header_, kParserField, value, &start, &end) || start != 0) return std::string::npos;
  std::size_t key = std::string_view(header_).substr(0, end).rfind(kFlagsKey);
  if (key == std::string::npos) return std::string::npos;
  std::size_t digits = key + kFlagsKey.size();
  if (digits + kFlagDigits > end) return std::string::npos;
  for (std::size_t i = digits; i < digits + kFlagDigits; ++i)
    if (header_[i] < '0' || header_[i] > '9') return std::string::npos;
  return digits;
}

int CMail::get_Flags() const {
  std::size_t digits = FlagDigitsOffset();
  if (digits == std::string::npos) return -1;
  int flags = 0;
  std::from_chars(header_.data() + digits, header_.data() + digits + kFlagDigits, flags);
  return flags;
}

bool CMail::put_Flags(int flags, bool sync) {
  std::size_t digits = FlagDigitsOffset();
  if (digits == std::string::npos || flags < 0 || flags > kMaxStoredFlags) return false;
  char text[8];
  std::snprintf(text, sizeof text, "%05d", flags);
  platform::UniqueFd opened;
  if (!fd_) opened = platform::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  const int fd = fd_ ? fd_.get() : opened.get();
  if (fd < 0) return false;
  ssize_t written;
  do {
    written = ::pwrite(fd, text, kFlagDigits, static_cast<off_t>(digits));
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(kFlagDigits) || (sync && ::fdatasync(fd) != 0)) return false;
  // Left to the caller's sync of a batch: the page starts on its way to the disk now, so
  // that the sync finds most of the batch written already.
  if (!sync) ::sync_file_range(fd, static_cast<off_t>(digits), kFlagDigits, SYNC_FILE_RANGE_WRITE);
  header_.replace(digits, kFlagDigits, text, kFlagDigits);
  return true;
}

std::string CMail::get_PartList() const {
  platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};

  // Where the message proper starts in the file, and its leaf ranges from there.
  std::size_t base = 0;
  MimeStructure structure;
  bool stored = false;
  std::string value;
  std::size_t start = 0, end = 0;
  if (GetHeader(header_, kParserField, value, &start, &end) && start == 0) {
    base = end;
    int flags = 0;
    stored = ParseMimeParserValue(value, structure, flags);
  }
  if (!stored) {
    if (size_ > kMaxReparsedMessage + base) return {};
    std::string message;
    if (!platform::ReadAt(fd.get(), base,
                          static_cast<std::size_t>(size_ - std::min<std::uint64_t>(size_, base)), message))
      return {};
    structure = ParseMimeStructure(message);
  }

  std::string list;
  bool seen_text = false;
  std::string part;
  for (std::size_t i = 0; i < structure.leaves.size(); ++i) {
    const MimeLeaf& leaf = structure.leaves[i];
    std::uint64_t offset = static_cast<std::uint64_t>(base) + leaf.offset;
    if (!platform::ReadAt(fd.get(), offset, std::min(leaf.length, kMaxPartHeader), part)) return {};
    std::string_view header = PartHeader(part);

    std::string content_type = "text/plain";
    std::string field;
    if (GetHeader(header, "Content-Type", field))
      content_type = Trim(std::string_view(field).substr(0, field.find(';')));
    bool is_text = StartsWithIgnoreCase(content_type, "text/");
    bool listed = HasOwnName(header) || !is_text || seen_text;
    if (is_text) seen_text = true;
    if (!listed) continue;

    std::string content_id, location;
    GetHeader(header, "Content-ID", content_id);
    GetHeader(header, "Content-Location", location);
    list += OneLine(AttachmentName(header, static_cast<int>(i + 1)));
    list += ";pos=" + std::to_string(offset) + "," + std::to_string(leaf.length);
    list += ";contentid=" + OneLine(content_id);
    list += ";contenttype=" + OneLine(content_type);
    list += ";contentlocation=" + OneLine(location);
    list += "\r\n";
  }
  return list;
}

}  // namespace fm
