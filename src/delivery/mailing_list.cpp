// Subscribe and unsubscribe requests by mail, the pending subscriptions in "lpending" and
// the replies that confirm them.

#include "delivery/mailing_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/config.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/list_notices.h"
#include "delivery/queue_folders.h"
#include "delivery/queue_writer.h"
#include "delivery/remote_claim.h"
#include "platform/file_util.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "store/mail.h"
#include "store/mail_store.h"
#include "store/message_names.h"
#include "store/personal_config.h"
#include "mime/stored_header.h"
#include "store/user.h"

namespace fm {
namespace {

// Keywords and subjects lose leading and trailing blanks and line breaks before they are compared,
// so "Subscribe\r\n" compares as "subscribe".
constexpr std::string_view kKeywordTrim = " \r\n\t";
// Angle brackets are stripped along with blanks, so "<bob@x>" becomes "bob@x" both when a member
// is added and when a reply's sender is compared.
constexpr std::string_view kSubscriberTrim = "<> \r\n\t";
// These characters both split the member text into items and mark the edges of a whole-item match
// in FindItem; a NUL is not among them.
constexpr std::string_view kItemSeparators = " \t\r\n,;";
// The list account flag that accepts the bare keywords only.
constexpr std::uint32_t kStrictKeywords = 0x10;
// A pending subscription older than this many seconds is dropped.
constexpr std::int64_t kPendingLifetime = 86401;

// Whether `subject` is `key` or starts with `key` + ":" (without regard to case).
bool Matches(std::string_view subject, std::string_view key, bool colon_form) {
  // Without this an empty key would equal an empty subject, and in the colon form would match any
  // subject starting with ":".
  if (key.empty()) return false;
  if (EqualsIgnoreCase(subject, key)) return true;
  // The size test comes first so subject[key.size()] stays in range. With key "subscribe",
  // "subscribe:bob@x" matches because index 9 is ':', but "subscribers" does not, because index 9
  // is 'r'.
  return colon_form && subject.size() > key.size() && subject[key.size()] == ':' &&
         StartsWithIgnoreCase(subject, key);
}

bool IsSeparator(char c) { return kItemSeparators.find(c) != std::string_view::npos; }

// The offset of the first whole item of `members` equal to `address`, or npos.
std::size_t FindItem(std::string_view members, std::string_view address, std::size_t from = 0) {
  if (address.empty()) return std::string_view::npos;
  // The search runs on members.substr(from), so each hit is relative to `from` and is made
  // absolute on the next line.
  for (std::size_t at = FindIgnoreCase(members.substr(from), address); at != std::string_view::npos;) {
    at += from;
    const std::size_t end = at + address.size();
    // A hit counts only when a separator or an end of the text lies on both sides. Searching
    // "bob@x" in "jimbob@x, bob@x" first hits at 3, after 'm', which is rejected; the next hit, at
    // 10 after ", ", is accepted.
    if ((at == 0 || IsSeparator(members[at - 1])) && (end == members.size() || IsSeparator(members[end]))) return at;
    // The search resumes one past the rejected hit, so a later occurrence that overlaps it is
    // still tried.
    from = at + 1;
    at = FindIgnoreCase(members.substr(from), address);
  }
  return std::string_view::npos;
}

// The pending file's name "0YYYYMMDDhhmmss...", as a time; 0 when it has no such shape.
std::int64_t PendingTime(std::string_view name) {
  std::int64_t seconds = 0;
  // A zero result means "no date", and CleanPending never removes such a file.
  return DateOfName(name, seconds) && seconds > 0 ? seconds : 0;
}

// The subscriber a pending file stands for: what its request named, from the request's
// subject and envelope sender.
std::string PendingSubscriber(std::string_view header) {
  // The envelope sender is stored in the pending copy as X-Sender; the same CommandSubscriber rule
  // as at request time rebuilds the subscriber from it.
  const std::string sender = Trim(HeaderValue(header, "X-Sender"), kSubscriberTrim);
  return CommandSubscriber(DecodeWords(HeaderValue(header, "Subject")), sender);
}

}  // namespace

ListCommand RecognizeListCommand(std::string_view subject, std::string_view subscribe_key,
                                 std::string_view unsubscribe_key, bool strict) {
  // An unset keyword disables both commands, not just its own.
  if (subscribe_key.empty() || unsubscribe_key.empty()) return ListCommand::kNone;
  // In strict mode the stored keywords are used exactly as written, and the colon form is refused
  // in Matches.
  if (!strict) {
    subscribe_key = TrimView(subscribe_key, kKeywordTrim);
    unsubscribe_key = TrimView(unsubscribe_key, kKeywordTrim);
  }
  subject = TrimView(subject, kKeywordTrim);
  // The longer keyword first: "unsubscribe" begins like no "subscribe", but a list may
  // choose keywords where one is the start of the other.
  const bool unsubscribe_first = unsubscribe_key.size() >= subscribe_key.size();
  const bool is_unsubscribe = Matches(subject, unsubscribe_key, !strict);
  const bool is_subscribe = Matches(subject, subscribe_key, !strict);
  // Both can match when one keyword is the other plus ":". With subscribe "sub:on" and unsubscribe
  // "sub", the subject "sub:on" matches unsubscribe by the colon form and subscribe exactly, and
  // the longer subscribe keyword wins.
  if (is_unsubscribe && (unsubscribe_first || !is_subscribe)) return ListCommand::kUnsubscribe;
  if (is_subscribe) return ListCommand::kSubscribe;
  return ListCommand::kNone;
}

std::string CommandSubscriber(std::string_view subject, std::string_view sender) {
  std::string_view named;
  // Only the first ':' splits, so "subscribe: <bob@x>" names "bob@x". A subject with no colon, or
  // nothing after it, falls back to the sender.
  if (const std::size_t colon = subject.find(':'); colon != std::string_view::npos)
    named = TrimView(subject.substr(colon + 1), kKeywordTrim);
  const std::string address = Trim(named.empty() ? sender : named, kSubscriberTrim);
  // An address must be 1 to 320 characters long and hold an '@'.
  if (address.empty() || address.size() > 320 || address.find('@') == std::string::npos) return {};
  // The explicit length of 7 keeps the trailing NUL in the set; a plain C string would end before
  // it.
  if (address.find_first_of(std::string_view(" \t\r\n,;\0", 7)) != std::string::npos) return {};
  return address;
}

bool HasListMember(std::string_view members, std::string_view address) {
  return FindItem(members, address) != std::string_view::npos;
}

bool RemoveListMember(std::string& members, std::string_view address) {
  bool removed = false;
  // Each new search starts at `at`, because erase shifts the rest of the text back to that offset.
  for (std::size_t at = FindItem(members, address); at != std::string::npos; at = FindItem(members, address, at)) {
    std::size_t end = at + address.size();
    while (end < members.size() && IsSeparator(members[end])) ++end;
    members.erase(at, end - at);
    removed = true;
  }
  return removed;
}

bool ReadListMembers(CUser& list, std::string& members) {
  // When the alias text cannot be read, the list counts as empty only if the account is an alias
  // and its alias file is missing or has zero length. The error_code overload of file_size reports
  // failure without throwing.
  if (list.get_AliasText(members)) return true;
  std::error_code error;
  const auto size = std::filesystem::file_size(AliasFilePath(list.Folder()), error);
  return list.get_IsAlias() != 0 && (error == std::errc::no_such_file_or_directory || (!error && size == 0));
}

bool IsPendingId(std::string_view id) {
  // A leading '.' and any ".." are refused. The character set allows no '/', so PendingPath stays
  // inside "lpending". The length is capped at 200.
  if (id.empty() || id.size() > 200 || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

CMailingList::CMailingList(CSvrContext& root) : root_(root) {}

std::string CMailingList::PendingPath(std::string_view id) const {
  // Every caller checks IsPendingId before building this path.
  return root_.ProgramFolder() + "/lpending/" + std::string(id) + ".txt";
}

void CMailingList::QueueNotice(const std::string& message) {
  // The counter is static, so it is shared by all instances and threads. It spreads notices over
  // the reception folders in turn, modulo kQueueSequenceLimit.
  static std::atomic<int> sequence{0};
  const char* folder = ReceptionFolder(false, sequence.fetch_add(1) % kQueueSequenceLimit);
  // An empty path means the write failed; the notice is then dropped and only the error is logged.
  if (WriteQueueText(root_.ProgramFolder() + "/" + folder, message).empty())
    root_.EventLog().SystemError(static_cast<std::uint32_t>(errno), "report/forward creates file failed!");
}

bool CMailingList::HandleListCommand(CUser& list, const std::string& list_address, std::string_view header,
                                     const std::string& queue_path, const std::string& sender,
                                     const std::string& pending_id) {
  const CPersonalConfig& settings = list.get_Config();
  const std::string subject = DecodeWords(HeaderValue(header, "Subject"));
  const ListCommand command = RecognizeListCommand(subject, settings.Get("subscribe"), settings.Get("unsubscribe"),
                                                   (list.get_Flags() & kStrictKeywords) != 0);
  if (command == ListCommand::kNone) return false;
  const std::string subscriber = CommandSubscriber(subject, sender);
  if (subscriber.empty()) return true;  // a command, but for nobody: it is not list mail
  if (command == ListCommand::kUnsubscribe) {
    Unsubscribe(list, list_address, subscriber);
    return true;
  }
  std::string members;
  // Even when the member text is unreadable, the command is consumed, so it is never distributed
  // to the members.
  if (!ReadListMembers(list, members)) return true;
  // Only a newcomer is asked to confirm. An existing member goes on to Subscribe, which changes
  // nothing and sends the success notice again.
  if (!HasListMember(members, subscriber) && root_.Config().GetInt("listd/subscribeconfirm") != 0) {
    RequestConfirmation(list_address, header, queue_path, subscriber, pending_id);
    return true;
  }
  Subscribe(list, list_address, subscriber);
  return true;
}

bool CMailingList::Subscribe(CUser& list, const std::string& list_address, const std::string& address) {
  std::string members;
  if (!ReadListMembers(list, members)) return false;
  if (!HasListMember(members, address)) {
    // A separator is added unless the text is empty or already ends in a line break: "a@x" becomes
    // "a@x\r\nbob@x".
    if (!members.empty() && !members.ends_with('\n')) members += "\r\n";
    members += address;
    list.put_AliasText(members);
    if (!list.Update()) return false;
  }
  const CPersonalConfig& settings = list.get_Config();
  ListFill fill{list_address, address, settings.Get("subscribe"), settings.Get("unsubscribe"), ""};
  QueueNotice(ListNotice(root_.Config().GetListSuccess(), fill));
  return true;
}

bool CMailingList::Unsubscribe(CUser& list, const std::string& list_address, const std::string& address) {
  std::string members;
  // Nothing is saved or sent when the address was not a member.
  if (!ReadListMembers(list, members) || !RemoveListMember(members, address)) return false;
  list.put_AliasText(members);
  if (!list.Update()) return false;
  const CPersonalConfig& settings = list.get_Config();
  ListFill fill{list_address, address, settings.Get("subscribe"), settings.Get("unsubscribe"), ""};
  QueueNotice(ListNotice(root_.Config().GetListRemove(), fill));
  return true;
}

bool CMailingList::RequestConfirmation(const std::string& list_address, std::string_view header,
                                       const std::string& queue_path, const std::string& subscriber,
                                       const std::string& pending_id) {
  if (!IsPendingId(pending_id)) return false;
  std::string original;
  // If the queue file cannot be read whole, within kMaxReparsedMessage, no pending file is made
  // and no request is sent.
  if (platform::ReadWholeFile(queue_path, original, kMaxReparsedMessage) != platform::ReadStatus::kOk) return false;
  // The queue file keeps the header processing has edited (footers, dates), so the pending
  // copy starts from that header.
  const std::size_t body = std::min(original.size(), HeaderBlockSize(original));
  original.replace(0, body, header);
  const std::string path = PendingPath(pending_id);
  {
    platform::UniqueFd file = platform::CreateNewFile(path);
    if (!file) return false;  // already asked, or the folder is unusable
    // The "x-list" line is the only record of which list the subscription is for; Apply reads it
    // back. The fsync makes the file durable before the request that refers to it is queued.
    if (!platform::WriteAll(file.get(), "x-list: " + list_address + "\r\n") ||
        !platform::WriteAll(file.get(), original) || fsync(file.get()) != 0) {
      // The incomplete file is removed so that the same id can be created again later.
      std::remove(path.c_str());
      return false;
    }
  }
  // The keyword slots stay empty; the confirmation notice carries the pending id instead.
  ListFill fill{list_address, subscriber, "", "", pending_id};
  QueueNotice(ConfirmationRequest(root_.Config().GetListConfirm(), fill, original));
  return true;
}

bool CMailingList::HandleConfirmation(std::string_view header, std::string_view recipients, std::string_view sender) {
  const std::vector<std::string> list = SplitRecipientList(recipients);
  // Only a message with 1 to 4 envelope recipients is considered as a reply.
  if (list.empty() || list.size() >= 5) return false;
  std::string id;
  for (const std::string& recipient : list) {
    if (!StartsWithIgnoreCase(recipient, kListConfirmPrefix)) continue;
    const std::size_t at = recipient.rfind('@');
    if (at == std::string::npos || at < kListConfirmPrefix.size()) continue;
    // The id lies between the prefix and the last '@': "lstconfirm.0a1@host" gives "0a1". The
    // check above keeps `at` from falling inside the prefix.
    id = recipient.substr(kListConfirmPrefix.size(), at - kListConfirmPrefix.size());
    break;
  }
  // If no recipient carries the prefix, the id stays empty and the message is treated as ordinary
  // mail.
  if (!IsPendingId(id)) return false;
  const std::string path = PendingPath(id);
  platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string pending;
  if (!file || !ReadQueueHeader(file.get(), pending)) return false;  // ordinary mail
  // The file is closed before Apply may remove it.
  file.reset();
  if (FindIgnoreCase(HeaderValue(header, "Content-Type"), "multipart/report") != std::string::npos) {
    std::remove(path.c_str());  // the request bounced: nobody will ever answer it
    return true;
  }
  std::string value;
  const std::string precedence = Trim(HeaderValue(header, "Precedence"));
  // Any Auto-Submitted header, whatever its value, counts here. The pending file stays until a
  // real reply arrives or CleanPending removes it.
  if (GetHeader(header, "Auto-Submitted", value) || EqualsIgnoreCase(precedence, "list") ||
      EqualsIgnoreCase(precedence, "bulk") || EqualsIgnoreCase(precedence, "junk"))
    return true;  // an automatic reply never confirms
  // The reply must come from the address that was asked, and quote the request.
  if (FindIgnoreCase(DecodeWords(HeaderValue(header, "Subject")), id) == std::string::npos) return true;
  if (!EqualsIgnoreCase(TrimView(sender, kSubscriberTrim), PendingSubscriber(pending))) return true;
  // The message is consumed whether or not Apply succeeds.
  Apply(path, pending);
  return true;
}

bool CMailingList::ConfirmPending(std::string_view id) {
  // Unlike an emailed reply, this path checks neither the sender nor the subject.
  if (!IsPendingId(id)) return false;
  const std::string path = PendingPath(id);
  platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string pending;
  if (!file || !ReadQueueHeader(file.get(), pending)) return false;
  file.reset();
  return Apply(path, pending);
}

bool CMailingList::Apply(const std::string& path, std::string_view header) {
  const std::string list_address = Trim(HeaderValue(header, "x-list"), kSubscriberTrim);
  const std::string subscriber = PendingSubscriber(header);
  auto list = CUser::Open(root_.MailStore()->Store(), list_address);
  // The subscriber is rebuilt from the pending copy's own Subject and X-Sender, not from the
  // reply.
  if (!list || list->get_IsAlias() == 0 || subscriber.empty()) return false;
  if (!Subscribe(*list, list_address, subscriber)) return false;
  // The file is removed only after the subscription is saved, so a failure leaves it for another
  // reply or for CleanPending.
  std::remove(path.c_str());
  return true;
}

void CMailingList::CleanPending() {
  const std::time_t now = std::time(nullptr);
  std::error_code error;
  // With the error_code overload, a missing folder yields no entries rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(root_.ProgramFolder() + "/lpending", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".txt") || !entry.is_regular_file(error)) continue;
    const std::int64_t written = PendingTime(name);
    // With the lifetime of 86401 seconds, a file dated exactly one day and one second ago is
    // removed.
    if (written > 0 && now - written >= kPendingLifetime) std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace fm
