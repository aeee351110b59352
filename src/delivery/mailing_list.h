#pragma once
// Mailing lists: an alias account whose members join and leave by mail. A message to the
// list whose subject is the list's subscribe or unsubscribe keyword changes the
// membership instead of being distributed; a subscription can wait in "lpending" until
// the subscriber answers the confirmation request sent to them. The list notices (added,
// removed, please confirm) are queued as new messages.
//
// The member text is read, changed and saved through the account record without a lock
// held across the three steps, as every other writer of account records does.

#include <memory>
#include <string>
#include <string_view>

namespace fm {

class CSvrContext;
class CUser;

enum class ListCommand { kNone, kSubscribe, kUnsubscribe };

// What `subject` (already decoded to UTF-8) asks of a list with these keywords. Keywords
// are compared without regard to case; an empty keyword makes no command. Unless
// `strict`, the keywords are trimmed and "keyword:" + address is accepted as well.
ListCommand RecognizeListCommand(std::string_view subject, std::string_view subscribe_key,
                                 std::string_view unsubscribe_key, bool strict);

// The address a command names: the text after the subject's first ":", else `sender`,
// without angle brackets and blanks. "" when that is no usable address (one that holds
// line breaks, NUL, blanks, commas or semicolons would corrupt the member text).
std::string CommandSubscriber(std::string_view subject, std::string_view sender);

// Whether `address` is an item of the member text (items are separated by blanks, tabs,
// CR, LF, commas and semicolons; compared without regard to case).
bool HasListMember(std::string_view members, std::string_view address);

// Removes every item of `members` equal to `address` as a whole, with the separators that
// follow it: "bob@x" never removes "jimbob@x". Whether one was removed.
bool RemoveListMember(std::string& members, std::string_view address);

// The member text of the list account `list`; a list nobody has joined yet has an empty
// one. False only when the text exists but cannot be read.
bool ReadListMembers(CUser& list, std::string& members);

// Whether `id` can name a pending file: the characters of queue names and "." only, with
// no "..", so that no identifier reaches outside "lpending".
bool IsPendingId(std::string_view id);

inline constexpr std::string_view kListConfirmPrefix = "lstconfirm.";

class CMailingList {
 public:
  explicit CMailingList(CSvrContext& root);

  // True when the message (its queue header `header`, the queue file `queue_path`, the
  // envelope `sender`) is a subscribe or unsubscribe request to `list` and has been
  // consumed for it. `pending_id` names its pending file when a confirmation is needed.
  bool HandleListCommand(CUser& list, const std::string& list_address, std::string_view header,
                         const std::string& queue_path, const std::string& sender, const std::string& pending_id);

  // True when a message with the envelope `recipients` is a reply to a confirmation
  // request and has been consumed (confirmed, a bounce of the request, an auto-reply).
  bool HandleConfirmation(std::string_view header, std::string_view recipients, std::string_view sender);

  // Applies the pending subscription `id` as an accepted reply would. False when there is
  // no such subscription or its list is gone.
  bool ConfirmPending(std::string_view id);

  // Removes the pending files older than a day.
  void CleanPending();

  // Removes `address` from the list account `list` and sends the removed notice.
  bool Unsubscribe(CUser& list, const std::string& list_address, const std::string& address);

 private:
  bool Subscribe(CUser& list, const std::string& list_address, const std::string& address);
  bool RequestConfirmation(const std::string& list_address, std::string_view header, const std::string& queue_path,
                           const std::string& subscriber, const std::string& pending_id);
  bool Apply(const std::string& path, std::string_view header);
  std::string PendingPath(std::string_view id) const;
  void QueueNotice(const std::string& message);

  CSvrContext& root_;
};

}  // namespace fm
