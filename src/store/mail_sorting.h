#pragma once
// The orders the services list a folder in. The services name an order with a parameter
// text such as "sort=imap4;order=ascent" and pass that text around.

#include <string_view>

#include "store/mail_index.h"

namespace fm {

enum class SortKey { kDate = 0, kSender = 1, kRecipient = 2, kSubject = 3, kSize = 4, kUid = 5 };
inline constexpr int kSortKeys = 6;

struct SortOrder {
  SortKey key = SortKey::kDate;
  bool ascending = true;
};

// Reads "sort=<key>;order=<order>" (names and values without regard to case, blanks
// allowed): keys "from", "to", "subject", "size", "imap4" or "imap", anything else date;
// order "ascent" is ascending, anything else (a missing order too) descending. An empty
// text is date, ascending.
SortOrder ParseSortOrder(std::string_view text);

// Whether `a` sorts before `b` under `key`: date, size and UID compare as numbers; sender,
// recipient and subject byte-wise, with equal texts ordered by date.
bool EntryLess(SortKey key, const MailIndexEntry& a, const MailIndexEntry& b);

// Whether the key needs the subject, sender and recipient read from the messages.
inline bool NeedsHeaders(SortKey key) {
  return key == SortKey::kSender || key == SortKey::kRecipient || key == SortKey::kSubject;
}

}  // namespace fm
