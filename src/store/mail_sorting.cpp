/*
 * Turns an order text into a key and a direction, and compares two index entries under a key;
 * EntryLess always compares ascending, so the direction is left to its caller.
 */
#include "store/mail_sorting.h"

#include <cstring>

#include "core/text_util.h"

namespace fm {

SortOrder ParseSortOrder(std::string_view text) {
  SortOrder out;
  // A blank text keeps the defaults (date, ascending), while any other text without an "order"
  // item ends up descending.
  if (TrimView(text).empty()) return out;
  // Any order but "ascent", a missing one included, is descending.
  out.ascending = false;
  while (!text.empty()) {
    const std::size_t semicolon = text.find(';');
    const std::string_view item = text.substr(0, semicolon);
    text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    const std::size_t equals = item.find('=');
    // Items without "=" are skipped, and a repeated name lets the last one win, so
    // "sort=size;sort=from" sorts by sender.
    if (equals == std::string_view::npos) continue;
    const std::string_view name = TrimView(item.substr(0, equals));
    const std::string_view value = TrimView(item.substr(equals + 1));
    if (EqualsIgnoreCase(name, "sort")) {
      if (EqualsIgnoreCase(value, "from")) out.key = SortKey::kSender;
      else if (EqualsIgnoreCase(value, "to")) out.key = SortKey::kRecipient;
      else if (EqualsIgnoreCase(value, "subject")) out.key = SortKey::kSubject;
      else if (EqualsIgnoreCase(value, "size")) out.key = SortKey::kSize;
      else if (EqualsIgnoreCase(value, "imap4") || EqualsIgnoreCase(value, "imap")) out.key = SortKey::kUid;
      else out.key = SortKey::kDate;
    } else if (EqualsIgnoreCase(name, "order")) {
      out.ascending = EqualsIgnoreCase(value, "ascent");
    }
  }
  return out;
}

bool EntryLess(SortKey key, const MailIndexEntry& a, const MailIndexEntry& b) {
  int text = 0;
  switch (key) {
    case SortKey::kSize:
      return a.Size() < b.Size();
    case SortKey::kUid:
      return a.uid < b.uid;
    case SortKey::kSender:
      text = std::strcmp(a.from, b.from);
      break;
    case SortKey::kRecipient:
      text = std::strcmp(a.to, b.to);
      break;
    case SortKey::kSubject:
      text = std::strcmp(a.subject, b.subject);
      break;
    // Date order keeps text at 0 and compares dates below.
    case SortKey::kDate:
      break;
  }
  // Equal texts fall back to the date, so "re: x" from two senders orders by date, and two entries
  // with equal text and date are neither less.
  if (text != 0) return text < 0;
  return a.date < b.date;
}

}  // namespace fm
