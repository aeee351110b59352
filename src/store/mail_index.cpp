#include "store/mail_index.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/file_util.h"
#include "platform/unique_fd.h"

namespace fm {

// Entries go to and from disk by memcpy, and the file format is little-endian.
static_assert(std::endian::native == std::endian::little, "idx1.dat is read and written in host order");
static_assert(std::is_trivially_copyable_v<MailIndexEntry>);
static_assert(offsetof(MailIndexEntry, subject) == 51 && offsetof(MailIndexEntry, from) == 102 &&
                  offsetof(MailIndexEntry, to) == 153 && offsetof(MailIndexEntry, date) == 208 &&
                  offsetof(MailIndexEntry, size_low) == 216 && offsetof(MailIndexEntry, flags) == 224 &&
                  offsetof(MailIndexEntry, uid) == 228 && offsetof(MailIndexEntry, parsed) == 232,
              "the index entry layout is fixed");

namespace {

constexpr std::size_t kEntryBytes = sizeof(MailIndexEntry);
// Far above any real folder, but it keeps a corrupt or hostile file from making the
// reader allocate without bound (about 1 GB at this count).
constexpr std::size_t kMaxIndexEntries = 4'000'000;

std::string IndexPath(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder + kIndexFile : folder + "/" + kIndexFile;
}

bool Terminated(const char (&field)[kIndexTextMax + 1]) {
  return std::memchr(field, '\0', sizeof field) != nullptr;
}

// The name becomes a path inside the folder, so it must be one plain component.
bool UsableEntry(const MailIndexEntry& entry) {
  if (!Terminated(entry.name)) return false;
  std::string_view name = entry.Name();
  if (name.empty() || name.front() != '0' || name.find('/') != std::string_view::npos) return false;
  return entry.Size() >= kMinMessageBytes;
}

}  // namespace

std::string_view MailIndexEntry::Name() const { return std::string_view(name, ::strnlen(name, sizeof name)); }

void MailIndexEntry::SetSize(std::uint64_t bytes) {
  size_low = static_cast<std::uint32_t>(bytes);
  size_high = static_cast<std::uint32_t>(bytes >> 32);
}

void SetIndexText(char (&field)[kIndexTextMax + 1], std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::size_t n = text.size();
  if (n > kIndexTextMax) {
    n = kIndexTextMax;
    // Back off while the first byte left out continues a sequence, so the cut falls on
    // a character boundary and the field stays valid UTF-8 for sorting and display.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), n);
}

bool DecodeIndex(std::string_view bytes, std::vector<MailIndexEntry>& out) {
  if (bytes.empty() || bytes.size() % kEntryBytes != 0) return false;
  const std::size_t count = bytes.size() / kEntryBytes;
  if (count > kMaxIndexEntries) return false;
  std::vector<MailIndexEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    MailIndexEntry& entry = entries[i];
    std::memcpy(&entry, bytes.data() + i * kEntryBytes, kEntryBytes);
    if (!UsableEntry(entry)) return false;
    // The texts only feed sorting; a missing terminator there is cut rather than fatal.
    entry.subject[kIndexTextMax] = '\0';
    entry.from[kIndexTextMax] = '\0';
    entry.to[kIndexTextMax] = '\0';
    // Sort bookkeeping from whichever process wrote the file means nothing here.
    entry.sort_key = 0;
    entry.position = 0;
  }
  out = std::move(entries);
  return true;
}

bool ReadIndexFile(const std::string& folder, std::vector<MailIndexEntry>& out) {
  std::string bytes;
  if (platform::ReadWholeFile(IndexPath(folder), bytes, kMaxIndexEntries * kEntryBytes) !=
      platform::ReadStatus::kOk)
    return false;
  return DecodeIndex(bytes, out);
}

bool WriteIndexFile(const std::string& folder, const std::vector<MailIndexEntry>& entries) {
  std::string_view bytes(reinterpret_cast<const char*>(entries.data()), entries.size() * kEntryBytes);
  return platform::WriteFileDurable(IndexPath(folder), bytes);
}

bool AppendIndexEntry(const std::string& folder, const MailIndexEntry& entry) {
  platform::UniqueFd fd(::open(IndexPath(folder).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return false;
  // A torn append leaves a length that is not a multiple of the entry size, which the
  // reader rejects, and the folder is listed from its files instead.
  return platform::WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(&entry), kEntryBytes));
}

void DeleteIndexFile(const std::string& folder) { ::unlink(IndexPath(folder).c_str()); }

}  // namespace fm
