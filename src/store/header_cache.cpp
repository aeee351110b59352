#include "store/header_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "mime/mime_tree_record.h"
#include "platform/file_util.h"

namespace fm {
namespace {

// Read size while scanning the file: bounded memory however large the folder.
constexpr std::size_t kScanBlock = std::size_t{256} << 10;
// Dead records tolerated before compacting, so that a few removals never rewrite a file.
constexpr std::size_t kCompactSlack = 256;

std::uint32_t Hash(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::uint64_t Number(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])} << (8 * i);
  return value;
}

void PutNumber(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The body of a record: u8 name length, name, u64 size, tree. False when malformed.
bool ReadBody(std::string_view body, HeaderCacheRecord& record) {
  if (body.empty()) return false;
  const std::size_t name_length = static_cast<unsigned char>(body[0]);
  if (name_length == 0 || body.size() < 1 + name_length + 8) return false;
  record.name = body.substr(1, name_length);
  if (record.name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
  record.size = Number(body, 1 + name_length, 8);
  record.tree = body.substr(1 + name_length + 8);
  return true;
}

}  // namespace

bool IsHeaderCacheHeader(std::string_view bytes) {
  return bytes.size() >= kHeaderCacheHeaderSize && bytes.starts_with(kHeaderCacheMagic) &&
         Number(bytes, 4, 4) == kHeaderCacheVersion && Number(bytes, 8, 4) == kHeaderCacheHeaderSize;
}

std::string HeaderCacheHeader() {
  std::string header(kHeaderCacheMagic);
  PutNumber(header, kHeaderCacheVersion, 4);
  PutNumber(header, kHeaderCacheHeaderSize, 4);
  PutNumber(header, 0, 4);
  return header;
}

std::string HeaderCacheRecordBytes(std::string_view name, std::uint64_t size, std::string_view tree) {
  std::string body;
  body += static_cast<char>(name.size());
  body += name;
  PutNumber(body, size, 8);
  body += tree;
  std::string record;
  record.reserve(kHeaderCacheFrameSize + body.size());
  PutNumber(record, body.size(), 4);
  PutNumber(record, Hash(body), 4);
  record += body;
  return record;
}

std::size_t ScanHeaderCache(
    std::string_view bytes, bool& damaged,
    const std::function<void(const HeaderCacheRecord&, std::size_t, std::size_t)>& visit) {
  damaged = false;
  std::size_t at = 0;
  while (bytes.size() - at >= kHeaderCacheFrameSize) {
    const std::uint64_t length = Number(bytes, at, 4);
    if (length == 0 || length > kMaxHeaderCacheRecord) {
      damaged = true;
      break;
    }
    if (bytes.size() - at - kHeaderCacheFrameSize < length) break;  // runs past what was read
    const std::string_view body = bytes.substr(at + kHeaderCacheFrameSize, static_cast<std::size_t>(length));
    HeaderCacheRecord record;
    if (Hash(body) != Number(bytes, at + 4, 4) || !ReadBody(body, record)) {
      damaged = true;
      break;
    }
    const std::size_t framed = kHeaderCacheFrameSize + static_cast<std::size_t>(length);
    visit(record, at, framed);
    at += framed;
  }
  return at;
}

CHeaderCache::CHeaderCache(std::string folder) : folder_(std::move(folder)) {}

std::string CHeaderCache::Path() const { return folder_ + "/" + kHeaderCacheFile; }

void CHeaderCache::Open() {
  Close();
  scanned_ = true;
  fd_ = platform::UniqueFd(::open(Path().c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd_) return;  // made by the first Put
  std::string header;
  if (!platform::ReadAt(fd_.get(), 0, kHeaderCacheHeaderSize, header) || !IsHeaderCacheHeader(header)) {
    // Another format (a newer server's, or a file cut short or zeroed by a crash): start over.
    fd_ = Replace({});
    Remember();
    return;
  }
  std::string buffer;
  std::string block;
  std::uint64_t base = kHeaderCacheHeaderSize;  // file offset of buffer[0]
  bool damaged = false;
  for (;;) {
    if (!platform::ReadAt(fd_.get(), base + buffer.size(), kScanBlock, block)) break;
    const bool at_end = block.empty();
    buffer += block;
    const std::size_t used = ScanHeaderCache(
        buffer, damaged, [&](const HeaderCacheRecord& record, std::size_t offset, std::size_t length) {
          auto [slot, fresh] = slots_.try_emplace(Key(record.name));
          if (!fresh) ++dead_;
          slot->second = Slot{base + offset, static_cast<std::uint32_t>(length)};
        });
    buffer.erase(0, used);
    base += used;
    if (damaged || at_end) break;
  }
  // A record cut short by a crash, or damage: what follows the last intact record goes, so
  // that records appended from now on can be read again.
  struct stat info {};
  if (::fstat(fd_.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > base)
    if (::ftruncate(fd_.get(), static_cast<off_t>(base)) != 0) fd_.reset();
  Remember();
}

CHeaderCache::FileState CHeaderCache::StateOf(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return {};
  return {static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void CHeaderCache::Remember() { known_ = StateOf(fd_.get()); }

bool CHeaderCache::Unchanged() const {
  const FileState now = StateOf(fd_.get());
  return known_.size >= 0 && now.size == known_.size && now.modified_ns == known_.modified_ns;
}

bool CHeaderCache::Decode(Slots::iterator slot, std::string_view bytes, std::string_view name, std::uint64_t size,
                          MimePart& out, bool hashed) {
  bool damaged = false;
  bool found = false;
  auto check = [&](const HeaderCacheRecord& record) {
    found = record.name == name && record.size == size && DecodeMimeTree(record.tree, size, out);
  };
  if (bytes.size() == slot->second.length && bytes.size() > kHeaderCacheFrameSize) {
    HeaderCacheRecord record;
    if (hashed) {
      ScanHeaderCache(bytes, damaged, [&](const HeaderCacheRecord& read, std::size_t, std::size_t) { check(read); });
    } else if (Number(bytes, 0, 4) == bytes.size() - kHeaderCacheFrameSize &&
               ReadBody(bytes.substr(kHeaderCacheFrameSize), record)) {
      check(record);
    }
  }
  if (!found) {
    // Damaged, or describing an older file of that name: made again from the message.
    slots_.erase(slot);
    ++dead_;
  }
  return found;
}

bool CHeaderCache::Find(std::string_view name, std::uint64_t size, MimePart& out) {
  if (!scanned_) Open();
  auto slot = slots_.find(Key(name));
  if (slot == slots_.end() || !fd_) return false;
  std::string bytes;
  if (!platform::ReadAt(fd_.get(), slot->second.offset, slot->second.length, bytes)) bytes.clear();
  return Decode(slot, bytes, name, size, out, true);
}

void CHeaderCache::FindMany(const std::vector<std::string_view>& names, const std::vector<std::uint64_t>& sizes,
                            std::vector<std::optional<MimePart>>& out) {
  if (!scanned_) Open();
  out.assign(names.size(), std::nullopt);
  if (!fd_) return;
  struct Wanted {
    Slots::iterator slot;
    Slot where;  // copied: a slot that fails its checks is erased while the rest are read
    std::size_t index;
    bool repeated;  // the same name as the one before it
  };
  const bool hashed = !Unchanged();
  std::vector<Wanted> wanted;
  wanted.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (auto slot = slots_.find(Key(names[i])); slot != slots_.end()) wanted.push_back({slot, slot->second, i, false});
  std::sort(wanted.begin(), wanted.end(),
            [](const Wanted& a, const Wanted& b) { return a.where.offset < b.where.offset; });
  for (std::size_t at = 1; at < wanted.size(); ++at) wanted[at].repeated = wanted[at].slot == wanted[at - 1].slot;
  std::string block;
  for (std::size_t first = 0; first < wanted.size();) {
    // One read for a run of records that lie close together.
    const std::uint64_t start = wanted[first].where.offset;
    std::size_t last = first;
    while (last + 1 < wanted.size() &&
           wanted[last + 1].where.offset + wanted[last + 1].where.length - start <= kBatchRead)
      ++last;
    const Slot& end = wanted[last].where;
    if (!platform::ReadAt(fd_.get(), start, static_cast<std::size_t>(end.offset + end.length - start), block))
      block.clear();
    for (std::size_t at = first; at <= last; ++at) {
      const Wanted& item = wanted[at];
      if (item.repeated) {
        // Its slot may be gone already, so the answer is copied.
        out[item.index] = out[wanted[at - 1].index];
        continue;
      }
      const std::uint64_t offset = item.where.offset - start;
      const std::string_view bytes =
          offset < block.size() ? std::string_view(block).substr(offset, item.where.length) : std::string_view();
      MimePart tree;
      if (Decode(item.slot, bytes, names[item.index], sizes[item.index], tree, hashed))
        out[item.index] = std::move(tree);
    }
    first = last + 1;
  }
}

platform::UniqueFd CHeaderCache::OpenFile() const {
  platform::UniqueFd fd(::open(Path().c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  std::string header;
  if (fd && platform::ReadAt(fd.get(), 0, kHeaderCacheHeaderSize, header) && IsHeaderCacheHeader(header))
    return fd;
  return Replace({});
}

platform::UniqueFd CHeaderCache::Replace(std::string_view records) const {
  const std::string path = Path();
  // Written beside the file under a name that still ends in ".dat", so that nothing that
  // lists a folder's messages ever takes it for one.
  const std::string fresh = folder_ + "/" + kHeaderCacheNewFile;
  {
    platform::UniqueFd out(
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kPrivateFileMode));
    if (!out || !platform::WriteAll(out.get(), HeaderCacheHeader()) ||
        !platform::WriteAll(out.get(), records)) {
      ::unlink(fresh.c_str());
      return {};
    }
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return {};
  }
  return platform::UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
}

void CHeaderCache::Put(std::string_view name, std::uint64_t size, const MimePart& tree) {
  std::string encoded;
  EncodeMimeTree(tree, encoded);
  if (name.empty() || name.size() > 255 || encoded.size() + name.size() + 9 > kMaxHeaderCacheRecord) return;
  const std::string record = HeaderCacheRecordBytes(name, size, encoded);
  if (!scanned_) {
    // Nobody reads the file yet: append and let go, so that storing a message into a
    // large folder costs one write and holds no descriptor.
    if (const platform::UniqueFd fd = OpenFile()) platform::WriteAll(fd.get(), record);
    return;
  }
  // Every slot points to a record checked when read or written here; the file stays
  // trusted when nobody else changed it in between.
  const bool trusted = !fd_ || Unchanged();
  if (!fd_) fd_ = OpenFile();
  if (!fd_ || !platform::WriteAll(fd_.get(), record)) return;
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  if (end < static_cast<off_t>(record.size())) return;
  if (trusted) Remember();
  auto [slot, fresh] = slots_.try_emplace(Key(name));
  if (!fresh) ++dead_;
  slot->second =
      Slot{static_cast<std::uint64_t>(end) - record.size(), static_cast<std::uint32_t>(record.size())};
}

void CHeaderCache::Retain(const std::vector<std::string_view>& live) {
  if (!scanned_) Open();
  Slots kept;
  kept.reserve(std::min(live.size(), slots_.size()));
  for (std::string_view name : live)
    if (auto slot = slots_.find(Key(name)); slot != slots_.end()) kept.emplace(*slot);
  dead_ += slots_.size() - kept.size();
  slots_.swap(kept);
  if (dead_ > kCompactSlack && dead_ > slots_.size()) Compact();
}

void CHeaderCache::Compact() {
  std::string records;
  std::string bytes;
  Slots moved;
  for (const auto& [key, slot] : slots_) {
    if (!platform::ReadAt(fd_.get(), slot.offset, slot.length, bytes) || bytes.size() != slot.length)
      continue;
    moved.emplace(key, Slot{kHeaderCacheHeaderSize + records.size(), slot.length});
    records += bytes;
  }
  const bool trusted = Unchanged();
  platform::UniqueFd fd = Replace(records);
  if (!fd) return;
  fd_ = std::move(fd);
  known_ = FileState();
  if (trusted) Remember();
  slots_ = std::move(moved);
  dead_ = 0;
}

void CHeaderCache::Close() {
  fd_.reset();
  known_ = FileState();
  scanned_ = false;
  slots_.clear();
  dead_ = 0;
}

void CHeaderCache::Delete() {
  Close();
  ::unlink(Path().c_str());
}

}  // namespace fm
