// Held mail: the record of a message held for its sender's confirmation, the request sent
// to the sender, the recognition of the answer, the release of the held messages and the
// expiry of unanswered records.

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "antispam/held_records.h"
#include "antispam/spam_manager.h"
#include "core/config.h"
#include "core/debug_track.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/queue_writer.h"
#include "platform/file_util.h"
#include "platform/time_format.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "mime/header_fields.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {
namespace {

// Local-part prefix of the request's From address; ConsumeConfirmation recognises a reply by a
// recipient starting with it.
constexpr std::string_view kConfirmPrefix = "avdconfirm.";
// Stripped from both ends of the reply's envelope sender, so "<a@b>" compares equal to the
// record's "a@b".
constexpr std::string_view kSenderTrim = " \r\n\t,;<>";
constexpr long long kExpiryInterval = 3600;

// Fills the "{$header:name}" tokens of `text` from `header`.
void FillHeaderTokens(std::string& text, std::string_view header) {
  constexpr std::string_view kOpen = "{$header:";
  // Each token becomes the named header's value, and the search resumes after the inserted text,
  // so a value holding "{$header:" is not expanded again; an unclosed token ends the loop.
  // Example: "Re: {$header:Subject}" with Subject "Hi" gives "Re: Hi".
  for (std::size_t at = FindIgnoreCase(text, kOpen); at != std::string::npos;) {
    const std::size_t close = text.find('}', at);
    if (close == std::string::npos) break;
    const std::string name = text.substr(at + kOpen.size(), close - at - kOpen.size());
    const std::string value = HeaderValue(header, name);
    text.replace(at, close - at + 1, value);
    const std::size_t next = FindIgnoreCase(std::string_view(text).substr(at + value.size()), kOpen);
    at = next == std::string::npos ? next : at + value.size() + next;
  }
}

long long NowSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace

// True means the message is held. False when the sender is empty, since a null sender cannot be
// asked, or when the record cannot be written.
bool CSpamManager::Hold(const SpamCheck& check) {
  if (check.sender.empty()) return false;
  // One request per sender and recipient: later messages wait in Junk with the first.
  if (cache_.Find(check.sender, check.recipient)) return true;
  const std::string domain = check.domain.get_Name();
  const std::string record = NewHeldRecordName(check.queue_name, ++hold_counter_);
  const std::string program = context_.ProgramFolder();
  // The record keeps the account address rather than the envelope recipient, because ReleaseHeld
  // opens the user by it.
  if (!WriteHeldRecord(program, record, check.sender, check.user.get_Name() + "@" + domain)) {
    log_.ReportError("anti-spam: the held-message record %s could not be written", record.c_str());
    return false;
  }
  // Cached only once the record exists, so after a failed write the next message from this sender
  // tries again.
  cache_.Add(check.sender, check.recipient);

  std::string body = config_.GetConfirmNoSpam();
  ReplaceAll(body, "{$uidl}", record);
  ReplaceAll(body, "{$final-to}", check.recipient);
  // Header tokens are filled before the quoted header goes in, so tokens in the sender's own
  // header stay literal. A header with no blank line is quoted whole.
  FillHeaderTokens(body, check.header);
  const std::size_t envelope_end = check.header.find("\r\n\r\n");
  ReplaceAll(body, "{$origninal_message}", check.header.substr(0, envelope_end));
  const std::string from = std::string(kConfirmPrefix) + record + "@" + domain;
  std::string request;
  request += "X-Sender: " + from + "\r\nX-Rcpt-To: <" + check.sender + ">\r\n";
  request += "Date: " + platform::MailDateNow() + "\r\n";
  request += "From: \"Delivery Confirm\" <" + from + ">\r\n";
  request += "To: <" + check.sender + ">\r\n";
  std::string guid = NewGuidText();
  request += "Message-ID: <" + guid.substr(1, guid.size() - 2) + "@" + domain + ">\r\n";
  request += body;
  // Only logged: the message stays held and its record remains, so it can still be released by
  // name or expire.
  if (WriteQueueText(program + "/queue", request).empty())
    log_.SystemError(static_cast<std::uint32_t>(errno), "anti-spam confirmation request could not be queued");
  return true;
}

// Returns true, consuming the message, as soon as one of at most four recipients starts with the
// prefix, whatever follows. Only a matching, non-automatic reply from the recorded sender releases
// mail.
bool CSpamManager::ConsumeConfirmation(const std::string& header, const std::string& sender,
                                       const std::vector<std::string>& recipients) {
  if (recipients.size() > 4) return false;
  const auto hit = std::find_if(recipients.begin(), recipients.end(),
                                [](const std::string& r) { return StartsWithIgnoreCase(r, kConfirmPrefix); });
  if (hit == recipients.end()) return false;
  const std::size_t dot = hit->find('.');
  const std::size_t at = hit->find('@');
  // The record name lies between the prefix's dot and the "@": "avdconfirm.0207.3.42@x" gives
  // "0207.3.42".
  const std::string record = hit->substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
  const std::string path = HeldRecordPath(context_.ProgramFolder(), record);
  std::string from, to;
  if (!IsHeldRecordName(record) || !ReadHeldRecord(path, from, to)) return true;  // nothing left to confirm

  // A delivery report on the request drops the record and the cache entry without a release, so
  // the held mail stays in Junk and a later message asks anew.
  if (FindIgnoreCase(HeaderValue(header, "Content-Type"), "multipart/report") != std::string::npos) {
    cache_.Remove(from, to);
    std::remove(path.c_str());
    return true;
  }
  std::string automatic;
  const std::string precedence = ToLowerAscii(Trim(HeaderValue(header, "Precedence")));
  // Automatic replies must not confirm. Any Auto-Submitted field, or a list, bulk or junk
  // Precedence, is swallowed.
  if (GetHeader(header, "Auto-Submitted", automatic) || precedence == "list" || precedence == "bulk" ||
      precedence == "junk")
    return true;
  // Releasing needs both the record name in the Subject and the recorded sender as the envelope
  // sender.
  if (FindIgnoreCase(HeaderValue(header, "Subject"), record) == std::string::npos ||
      !EqualsIgnoreCase(Trim(sender, kSenderTrim), from))
    return true;
  ReleaseHeld(from, to);
  std::remove(path.c_str());
  return true;
}

bool CSpamManager::ReleaseRecord(std::string_view record) {
  if (!IsHeldRecordName(record)) return false;
  const std::string path = HeldRecordPath(context_.ProgramFolder(), record);
  std::string from, to;
  if (!ReadHeldRecord(path, from, to)) return false;
  ReleaseHeld(from, to);
  std::remove(path.c_str());
  return true;
}

// The cache entry goes first, so even a failed release lets the next message raise a new request.
// Returns false when the store, user, mailbox folder or Junk cannot be opened.
bool CSpamManager::ReleaseHeld(std::string_view from, std::string_view to) {
  cache_.Remove(from, to);
  CMailStore* mail_store = context_.MailStore();
  if (mail_store == nullptr) return false;
  auto user = CUser::Open(mail_store->Store(), to);
  if (!user) return false;
  const std::string folder = user->MailboxFolder();
  if (folder.empty()) return false;
  CMBXCollection mailboxes(folder, *mail_store);
  CMBX* junk = mailboxes.get_ItemByName(kJunkName);
  if (junk == nullptr) return false;
  const std::vector<std::string> names = mailboxes.JunkMessagesBy("X-Originating-Sender", from);
  CMailCollection& items = junk->get_Items();
  const std::string forward = Trim(user->get_Config().Get("forward"));
  // Without a forward address each message is handed to CopyMessage into the Inbox. With one, it
  // is requeued to that address under fresh envelope lines and removed from Junk only once queued.
  for (const std::string& name : names) {
    if (forward.empty()) {
      mailboxes.CopyMessage(kJunkName, name, kInboxName, true);
      continue;
    }
    std::shared_ptr<CMail> mail = items.get_Item(name);
    std::string text;
    if (!mail || platform::ReadWholeFile(mail->get_Path(), text) != platform::ReadStatus::kOk) continue;
    std::string header = "Received: from SMTPD-FWD by <" + std::string(to) + ">\r\n  (DAVAZ32FWD); " +
                         platform::MailDateNow() + "\r\n";
    header += "X-Sender: " + std::string(from) + "\r\nX-Rcpt-To: " + forward + "\r\n";
    header += "X-FMS-Auth-User: " + std::string(to) + "\r\n";
    // With no newline in the text, npos + 1 wraps to 0 and nothing is erased.
    if (text.starts_with("X-Mime-Parser:")) text.erase(0, text.find('\n') + 1);
    if (!WriteQueueText(context_.ProgramFolder() + "/queue", header + text).empty()) items.Remove(name, true);
  }
  log_.ReportInfo("anti-spam: %zu held message(s) from %s released for %s", names.size(), std::string(from).c_str(),
                  std::string(to).c_str());
  return true;
}

// Deletes the record without releasing anything; the cache entry is cleared only when the record
// can still be read.
void CSpamManager::ForgetHeld(std::string_view record) {
  if (!IsHeldRecordName(record)) return;
  const std::string path = HeldRecordPath(context_.ProgramFolder(), record);
  std::string from, to;
  if (ReadHeldRecord(path, from, to)) cache_.Remove(from, to);
  std::remove(path.c_str());
}

void CSpamManager::ExpireHeldRecords(bool force) {
  const long long now = NowSeconds();
  long long last = last_expiry_.load();
  if (!force && now - last < kExpiryInterval) return;
  // Among concurrent callers only the one whose exchange succeeds sweeps; a forced call sweeps
  // anyway.
  if (!last_expiry_.compare_exchange_strong(last, now) && !force) return;
  // Days to seconds: an "avs/expiration" of 7 gives 604800.
  const long long expiry = static_cast<long long>(config_.GetInt("avs/expiration")) * 86400;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(context_.ProgramFolder() + "/pending", ec)) {
    const std::string name = entry.path().filename().string();
    // Only ".txt" files whose names start with '0', as queue names do, are aged by the time in
    // their name. Names carrying no time are kept.
    if (!name.ends_with(".txt") || !name.starts_with('0')) continue;
    const long long stamp = QueueNameTime(name);
    if (stamp < 0 || now - stamp <= expiry) continue;
    std::string from, to;
    if (ReadHeldRecord(entry.path().string(), from, to)) cache_.Remove(from, to);
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace fm
