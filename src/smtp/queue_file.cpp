/*
 * Receives one SMTP message at a time, first into memory and, once it reaches kSpillBytes, into a
 * NewMessageFile in the reception folder chosen by all_local_ and sequence_. Write and WriteData
 * both pass through RememberTail and Store, so the end mark is found across calls and across the
 * server's own bytes. WriteData also removes dot-stuffing and cuts the mark's last line break.
 * Open must come before the first write, and Commit succeeds only after WriteData has set
 * complete_; Commit and Abort both reset the object for the next message.
 */
#include "smtp/queue_file.h"

#include <cerrno>

#include "delivery/queue_folders.h"
#include "delivery/queue_writer.h"
#include "store/new_message_file.h"

namespace fm {
namespace {

constexpr std::string_view kEndMark = "\r\n.\r\n";

}  // namespace

CQueueFile::CQueueFile(std::string program_folder) : program_folder_(std::move(program_folder)) {}

CQueueFile::~CQueueFile() = default;

void CQueueFile::Open(bool all_local, int sequence_seed) {
  Abort();
  all_local_ = all_local;
  // The sequence survives Abort and later Opens, so only the object's first message uses the seed.
  if (sequence_ == 0) sequence_ = sequence_seed % kQueueSequenceLimit;
}

void CQueueFile::Abort() {
  file_.reset();
  memory_.clear();
  tail_.clear();
  complete_ = false;
  line_start_ = true;
  line_ends_ = BareLineEndScanner();
}

std::uint64_t CQueueFile::Size() const {
  return file_ ? static_cast<std::uint64_t>(file_->Size()) : memory_.size();
}

// On failure memory_ is kept and file_ stays empty, so the caller sees Store fail without losing
// data already held.
bool CQueueFile::Spill() {
  const std::string folder = program_folder_ + "/" + ReceptionFolder(all_local_, sequence_);
  sequence_ = NextQueueSequence(sequence_);
  auto file = std::make_unique<NewMessageFile>(folder);
  if (!file->IsOpen() || !file->Write(memory_)) return false;
  file_ = std::move(file);
  memory_.clear();
  memory_.shrink_to_fit();
  return true;
}

bool CQueueFile::Write(std::string_view data) {
  RememberTail(data);
  return Store(data);
}

void CQueueFile::RememberTail(std::string_view data) {
  tail_.append(data);
  // Keeps the last four bytes once more than five have been seen: a five-byte mark can have at
  // most four of its bytes before a new chunk.
  if (tail_.size() > kEndMark.size()) tail_.erase(0, tail_.size() - (kEndMark.size() - 1));
}

bool CQueueFile::Store(std::string_view data) {
  if (file_) return file_->Write(data);
  memory_.append(data);
  // Spills when memory reaches kSpillBytes; from then on every byte goes straight to the file.
  return memory_.size() < kSpillBytes || Spill();
}

std::string CQueueFile::Unstuff(std::string_view data) {
  std::string plain;
  plain.reserve(data.size());
  for (const char c : data) {
    // line_start_ carries across calls, so a line that begins in one chunk and continues in the
    // next is still handled correctly.
    if (!(line_start_ && c == '.')) plain.push_back(c);
    line_start_ = c == '\n';
  }
  return plain;
}

std::size_t CQueueFile::WriteData(std::string_view chunk, bool& failed) {
  failed = false;
  if (complete_) return 0;
  // The mark may begin in what was written before this chunk.
  const std::string before = tail_;
  std::string window = before;
  window.append(chunk);
  std::size_t take = chunk.size();
  const std::size_t mark = window.find(kEndMark);
  const bool found = mark != std::string::npos;
  // Example: before "xx\r\n" and chunk ".\r\nQUIT" give the mark at 2 in the window, so take is 2
  // + 5 - 4 = 3 and "QUIT" is left for the caller.
  if (found) take = mark + kEndMark.size() - before.size();
  const std::string_view data = chunk.substr(0, take);
  line_ends_.Feed(data);
  RememberTail(data);
  // The scanner and tail see the raw bytes, while the store gets them unstuffed.
  if (!Store(Unstuff(data))) {
    failed = true;
    return take;
  }
  if (found) {
    // The line break in front of the mark ends the last line of the message and stays; the
    // dot went already, as the dot in front of every line does, so the mark's own line
    // break is what is left to cut.
    constexpr std::size_t kStoredMark = 2;
    // Example: "Hi\r\n.\r\n" is stored as "Hi\r\n\r\n", and cutting two bytes leaves "Hi\r\n".
    if (file_) {
      failed = !file_->Truncate(file_->Size() - static_cast<long long>(kStoredMark));
    } else {
      memory_.resize(memory_.size() - kStoredMark);
    }
    complete_ = true;
  }
  return take;
}

bool CQueueFile::ReadFront(std::size_t max, std::string& out) const {
  if (!file_) {
    out = memory_.substr(0, max);
    return true;
  }
  return file_->ReadAt(0, static_cast<std::size_t>(std::min<long long>(file_->Size(), static_cast<long long>(max))),
                       out);
}

bool CQueueFile::ReadAll(std::string& out) const { return ReadFront(Size(), out); }

bool CQueueFile::ViewAll(platform::MappedFile& mapping, std::string_view& view) const {
  if (!file_) {
    view = memory_;
    return true;
  }
  mapping = file_->Map();
  view = mapping.Text();
  // An empty file gives nothing to map, yet its empty view is still a valid result.
  return mapping.Mapped() || file_->Size() == 0;
}

bool CQueueFile::ReplaceAll(std::string_view bytes) {
  if (!file_) {
    memory_.assign(bytes);
    return true;
  }
  return file_->Truncate(0) && file_->Write(bytes);
}

bool CQueueFile::ReplaceFront(std::size_t old_size, std::string_view bytes) {
  if (!file_) {
    memory_.replace(0, old_size, bytes);
    return true;
  }
  // With the same length the bytes are overwritten in place; otherwise the rest is copied in 64
  // KiB blocks from old_size onward.
  if (bytes.size() == old_size) return file_->WriteAt(0, bytes);
  // A different length moves everything behind it: copy the rest into a new file.
  const std::string folder = program_folder_ + "/" + ReceptionFolder(all_local_, sequence_);
  auto copy = std::make_unique<NewMessageFile>(folder);
  if (!copy->IsOpen() || !copy->Write(bytes)) return false;
  constexpr std::size_t kBlock = 65536;
  std::string block;
  for (long long at = static_cast<long long>(old_size); at < file_->Size(); at += kBlock) {
    const auto length = static_cast<std::size_t>(std::min<long long>(kBlock, file_->Size() - at));
    if (!file_->ReadAt(at, length, block) || !copy->Write(block)) return false;
  }
  // The swap happens only after every block is copied, so on any failure file_ remains the old,
  // untouched file.
  file_ = std::move(copy);
  return true;
}

std::string CQueueFile::Commit() {
  if (!complete_) {
    errno = EINVAL;
    return {};
  }
  // A spilled message already advanced the sequence in Spill; only a message still in memory takes
  // its next number here.
  if (!file_) sequence_ = NextQueueSequence(sequence_);
  const std::string folder = program_folder_ + "/" + ReceptionFolder(all_local_, sequence_);
  if (!file_) {
    file_ = std::make_unique<NewMessageFile>(folder);
    if (!file_->IsOpen() || !file_->Write(memory_)) {
      const int error = errno;
      Abort();
      errno = error;
      return {};
    }
    memory_.clear();
  }
  std::string path = PublishQueueFile(*file_, folder);
  // errno is saved around Abort so the caller still sees the error from the publish step.
  const int error = errno;
  Abort();
  errno = error;
  return path;
}

}  // namespace fm
