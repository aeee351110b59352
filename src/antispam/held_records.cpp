/*
 * Builds, checks, reads, writes and lists the held-message records, kept as "<name>.txt" files in
 * the "pending" folder. A record is a few header-style lines (uidl, from, to), which
 * ReadHeldRecord reads back with the header parser. ListHeldRecords combines the name check, the
 * read and the queue time taken from the name into HeldRecord values.
 */
#include "antispam/held_records.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "platform/crypto.h"
#include "platform/file_util.h"
#include "store/message_names.h"

namespace fm {

namespace {

constexpr std::size_t kMaxRecordBytes = 65536;

}  // namespace

std::string NewHeldRecordName(std::string_view queue_name, int counter) {
  // Eight random bytes make a 64-bit value, printed as 20 zero-padded digits, the width of the
  // largest uint64. If fewer bytes arrive, the rest stay zero.
  const std::string bytes = platform::RandomBytes(sizeof(std::uint64_t));
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
  char random[24];
  std::snprintf(random, sizeof random, "%020" PRIu64, value);
  std::string name(queue_name);
  name += '.';
  name += std::to_string(counter);
  name += '.';
  name += random;
  return name;
}

bool IsHeldRecordName(std::string_view name) {
  // Rejects empty names, a leading dot, "..", and any character other than digits and dots:
  // "0207.3.42" passes, "../x" fails.
  return !name.empty() && name.front() != '.' &&
         name.find_first_not_of("0123456789.") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string HeldRecordPath(const std::string& program_folder, std::string_view name) {
  return program_folder + "/pending/" + std::string(name) + ".txt";
}

bool ReadHeldRecord(const std::string& path, std::string& from, std::string& to) {
  std::string text;
  if (platform::ReadWholeFile(path, text, kMaxRecordBytes) != platform::ReadStatus::kOk) return false;
  // The appended blank line ends the header, so the last field is found. Both values must be
  // non-empty.
  text += "\r\n\r\n";
  from = Trim(HeaderValue(text, "from"));
  to = Trim(HeaderValue(text, "to"));
  return !from.empty() && !to.empty();
}

bool WriteHeldRecord(const std::string& program_folder, std::string_view name, std::string_view from,
                     std::string_view to) {
  platform::MakeFolders(program_folder + "/pending");
  std::string text = "uidl: ";
  text.append(name).append("\r\nfrom: ").append(from).append("\r\nto: ").append(to).append("\r\n");
  return platform::WriteFileDurable(HeldRecordPath(program_folder, name), text);
}

long long QueueNameTime(std::string_view name) {
  std::int64_t seconds = 0;
  return DateOfName(name, seconds) ? static_cast<long long>(seconds) : -1;
}

std::vector<HeldRecord> ListHeldRecords(const std::string& program_folder) {
  std::vector<HeldRecord> records;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(program_folder + "/pending", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".txt")) continue;
    name.resize(name.size() - 4);
    HeldRecord record;
    if (!IsHeldRecordName(name) || !ReadHeldRecord(entry.path().string(), record.from, record.to)) continue;
    record.held_since = QueueNameTime(name);
    record.name = std::move(name);
    records.push_back(std::move(record));
  }
  // Sorted by the name text, which begins with the queue time.
  std::sort(records.begin(), records.end(),
            [](const HeldRecord& a, const HeldRecord& b) { return a.name < b.name; });
  return records;
}

}  // namespace fm
