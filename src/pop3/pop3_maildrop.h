#pragma once
// What a POP3 session reads: the snapshot of one folder taken at login, numbered 1..n in
// UID order, with the deleted marks of the session, and the commit at QUIT.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

class CMailCollection;

struct Pop3Message {
  std::string name;  // the stored message's name, without ".eml"
  std::uint64_t size = 0;
  int flags = 0;
  bool deleted = false;
};

class Pop3Maildrop {
 public:
  // Lists `folder`, leaving out messages received before `since` (seconds since 1970)
  // when it is set.
  void Load(CMailCollection& folder, std::optional<std::int64_t> since);

  // The message numbered `number` (1..n) unless it is marked deleted; null otherwise.
  Pop3Message* Find(long long number);
  const std::vector<Pop3Message>& Messages() const { return messages_; }
  // Count and total size of the messages not marked deleted.
  std::size_t Count() const;
  std::uint64_t TotalSize() const;
  void ClearDeleted();

  // Removes the messages marked deleted from `folder` and writes its index once.
  void Commit(CMailCollection& folder) const;

 private:
  std::vector<Pop3Message> messages_;
};

// The UIDL id of a stored message: "A" and its name with the first "." written "0", so the
// message's UID stays part of the id.
std::string Pop3UniqueId(std::string_view name);

// A message number argument: 1 and up in decimal, at most 18 digits; nullopt otherwise.
std::optional<long long> ParseMessageNumber(std::string_view text);

// The account's "download range" start from its preferences ("downloadrange: yes" and
// "downloaddatetime: 2024-05-01 08:30:00", local time): nullopt when there is none. An
// unreadable date sets `invalid` and gives nullopt.
std::optional<std::int64_t> DownloadRangeStart(std::string_view preferences, bool& invalid);

}  // namespace fm
