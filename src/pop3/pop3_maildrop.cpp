/*
 * Holds a POP3 session's snapshot of one folder. Load reads the index in ascending UID order into
 * a vector, and a message's number is its position plus one. Callers mark messages deleted through
 * the pointer Find returns, and Count and TotalSize leave marked messages out. Commit removes the
 * marked messages from the folder and rewrites its index once. Free helpers parse message numbers,
 * build unique ids from stored names and read the download-range start time from the preferences.
 */
#include "pop3/pop3_maildrop.h"

#include <charconv>
#include <ctime>

#include "core/field_block.h"
#include "core/text_util.h"
#include "store/folder_names.h"
#include "store/mail_collection.h"
#include "store/mail_index.h"

namespace fm {
namespace {

// Both get_Count and get_Entry use the same order key, so the positions they report agree.
constexpr std::string_view kUidOrder = "sort=imap4;order=ascent";
constexpr std::size_t kMaxNumberDigits = 18;

// The decimal number in characters [from, from + length) of `text` (1-based, as the
// positions of "2024-05-01 08:30:00" are counted); -1 when they are not all digits.
int Digits(std::string_view text, std::size_t from, std::size_t length) {
  int value = 0;
  // `from` is 1-based and must be at least 1. For example, Digits("2024-05-01 08:30:00", 6, 2)
  // reads "05" and gives 5. Running past the end of the text gives -1.
  for (std::size_t at = from - 1; at < from - 1 + length; ++at) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return -1;
    value = value * 10 + (text[at] - '0');
  }
  return value;
}

}  // namespace

void Pop3Maildrop::Load(CMailCollection& folder, std::optional<std::int64_t> since) {
  messages_.clear();
  const int count = folder.get_Count(kUidOrder);
  messages_.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  MailIndexEntry entry;
  for (int index = 0; index < count; ++index) {
    // Unreadable entries and those dated before `since` are left out, so message numbers count
    // positions in the filtered list, not in the folder.
    if (!folder.get_Entry(index, kUidOrder, entry)) continue;
    if (since && entry.date < *since) continue;
    messages_.push_back({std::string(entry.Name()), entry.Size(), static_cast<int>(entry.flags), false});
  }
}

Pop3Message* Pop3Maildrop::Find(long long number) {
  // A deleted message keeps its slot, so later numbers never shift during the session, but Find
  // reports it as absent.
  if (number < 1 || number > static_cast<long long>(messages_.size())) return nullptr;
  Pop3Message& message = messages_[static_cast<std::size_t>(number - 1)];
  return message.deleted ? nullptr : &message;
}

std::size_t Pop3Maildrop::Count() const {
  std::size_t count = 0;
  for (const Pop3Message& message : messages_) count += message.deleted ? 0 : 1;
  return count;
}

std::uint64_t Pop3Maildrop::TotalSize() const {
  std::uint64_t total = 0;
  for (const Pop3Message& message : messages_) total += message.deleted ? 0 : message.size;
  return total;
}

// Unmarks every message. Nothing leaves the folder before Commit, so this fully undoes the marks.
void Pop3Maildrop::ClearDeleted() {
  for (Pop3Message& message : messages_) message.deleted = false;
}

void Pop3Maildrop::Commit(CMailCollection& folder) const {
  bool removed = false;
  for (const Pop3Message& message : messages_) {
    if (!message.deleted) continue;
    folder.Remove(message.name, false);
    removed = true;
  }
  // The index is rewritten only when at least one message was removed.
  if (removed) folder.DumpIndexEx();
}

std::string Pop3UniqueId(std::string_view name) {
  std::string id = "A";
  id.append(name);
  const std::size_t dot = id.find('.', 1);
  // Only the first dot after the "A" becomes '0': "12345.eml" gives "A123450eml". A name that
  // starts with a dot keeps it.
  if (dot != std::string::npos && dot != 1) id[dot] = '0';
  return id;
}

std::optional<long long> ParseMessageNumber(std::string_view text) {
  // The 18-digit cap keeps every accepted value within long long. A trailing character, a value of
  // 0 or a negative value is refused.
  if (text.empty() || text.size() > kMaxNumberDigits) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

std::optional<std::int64_t> DownloadRangeStart(std::string_view preferences, bool& invalid) {
  invalid = false;
  // A start time is read only when downloadrange is "yes" in any case. Otherwise the result is
  // nullopt and `invalid` stays false.
  const std::string range = UnescapeName(Trim(FindFieldValue(preferences, "downloadrange").value_or("")));
  if (!EqualsIgnoreCase(range, "yes")) return std::nullopt;
  const std::string text = UnescapeName(Trim(FindFieldValue(preferences, "downloaddatetime").value_or("")));
  std::tm local{};
  // A bad field makes Digits return -1, which turns negative here and is caught below. For
  // example, "2024-05-01 08:30" gives year 124, month 4, day 1, hour 8, minute 30, and seconds 0,
  // because the text is shorter than 19 characters.
  local.tm_year = Digits(text, 1, 4) - 1900;
  local.tm_mon = Digits(text, 6, 2) - 1;
  local.tm_mday = Digits(text, 9, 2);
  local.tm_hour = Digits(text, 12, 2);
  local.tm_min = Digits(text, 15, 2);
  local.tm_sec = text.size() >= 19 ? Digits(text, 18, 2) : 0;
  // -1 lets mktime decide daylight saving time for the local zone.
  local.tm_isdst = -1;
  if (text.size() < 16 || local.tm_year < 0 || local.tm_mon < 0 || local.tm_mday < 0 || local.tm_hour < 0 ||
      local.tm_min < 0 || local.tm_sec < 0) {
    invalid = true;
    return std::nullopt;
  }
  const std::time_t when = std::mktime(&local);
  // mktime gives -1 when the local time cannot be represented.
  if (when == static_cast<std::time_t>(-1)) {
    invalid = true;
    return std::nullopt;
  }
  return static_cast<std::int64_t>(when);
}

}  // namespace fm
