/*
 * Supplies the message-specific parts of a message event's statements. CMessageEventValues keeps
 * the event kind and a reference to the event info, which must outlive it. It caches the message
 * text, decoded subject and originating sender on first use, so a statement that needs none of
 * them reads nothing. The connector calls PassesFilters, then SaveAction, then Lookup through
 * FillDbStatement for each statement. SaveAction leaves the copy's path and possibly the SHA-1 in
 * fields that later lookups return.
 */
#include "integrations/db_message_event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "antispam/content_check.h"
#include "core/pattern_match.h"
#include "core/text_util.h"
#include "integrations/archive_message.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"
#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/hex.h"
#include "store/message_names.h"

namespace fm {

namespace {

// Character limits passed to ArchiveText for the matching placeholders; kWhole passes npos where
// no limit is wanted.
constexpr std::size_t kDescWidth = 250;
constexpr std::size_t kMessageIdWidth = 128;
constexpr std::size_t kSubjectWidth = 250;
constexpr std::size_t kBodyFormatWidth = 50;
constexpr std::size_t kHeadersWidth = 1000;
constexpr std::size_t kHeaderWidth = 250;
constexpr std::size_t kWhole = std::string::npos;
// Unique names for a copy whose own name is taken: a counter from 6 to 98, then from 0.
constexpr int kFirstCounter = 6;
constexpr int kCounterEnd = 99;
constexpr std::chrono::milliseconds kNameRetryDelay{50};

DbValue Text(std::string_view text, std::size_t characters = kWhole) {
  return DbValue{ArchiveText(text, characters), false};
}
DbValue Number(long long number) { return DbValue{std::to_string(number), true}; }

// The argument as a positive number of characters, else `fallback`.
std::size_t Width(std::string_view argument, std::size_t fallback) {
  // The argument is limited to nine digits so stoul cannot overflow. "", "0" and "12a" give the
  // fallback, while "80" gives 80.
  if (argument.empty() || argument.size() > 9 || argument.find_first_not_of("0123456789") != std::string_view::npos)
    return fallback;
  const std::size_t width = std::stoul(std::string(argument));
  return width > 0 ? width : fallback;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder of a save action with today's local date filled in, without a trailing "/".
std::string DatedFolder(std::string folder) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char year[8], month[4], day[4];
  // Each modulo keeps the value within its buffer's digits, for example tm_mon 0 prints "01".
  std::snprintf(year, sizeof year, "%04d", (local.tm_year + 1900) % 10000);
  std::snprintf(month, sizeof month, "%02d", (local.tm_mon + 1) % 100);
  std::snprintf(day, sizeof day, "%02d", local.tm_mday % 100);
  ReplaceAll(folder, "#YYYY", year);
  ReplaceAll(folder, "#MM", month);
  ReplaceAll(folder, "#DD", day);
  std::string trimmed = Trim(folder, " \t");
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// Creates the copy's file: the message's own name first, then generated ones while names
// are taken. Sets `name`; an invalid descriptor when no file could be made.
platform::UniqueFd CreateCopy(const std::string& folder, std::string_view own_name, std::string& name) {
  name = std::string(own_name);
  platform::UniqueFd file = platform::CreateNewFile(folder + "/" + name);
  // Retries happen only while the failure is EEXIST, for at most kCounterEnd further names; any
  // other error returns the invalid descriptor at once.
  for (int attempt = 0, counter = kFirstCounter; !file && errno == EEXIST && attempt < kCounterEnd; ++attempt) {
    std::this_thread::sleep_for(kNameRetryDelay);
    name = UniqueStem(counter) + std::string(kMessageSuffix);
    counter = (counter + 1) % kCounterEnd;
    file = platform::CreateNewFile(folder + "/" + name);
  }
  return file;
}

}  // namespace

CMessageEventValues::CMessageEventValues(MessageEventKind kind, const MessageEventInfo& info)
    : kind_(kind), info_(info) {}

const std::string& CMessageEventValues::Message() {
  // The text is read only on first use. Later calls return the cached text without rereading,
  // whatever the read left in it.
  if (!message_) {
    message_.emplace();
    platform::ReadWholeFile(std::string(info_.path), *message_);
  }
  return *message_;
}

const std::string& CMessageEventValues::Subject() {
  if (!subject_) subject_ = DecodeWords(HeaderValue(info_.header, "Subject"));
  return *subject_;
}

const std::string& CMessageEventValues::Sender() {
  if (!sender_) sender_ = HeaderValue(info_.header, "X-Originating-Sender");
  return *sender_;
}

bool CMessageEventValues::PassesFilters(std::string& statement) {
  struct Filter {
    std::string_view token;
    bool recipient;
    bool sender;
    bool subject;
  };
  static constexpr Filter kFilters[] = {{"dbfilter_rcpt", true, false, false},
                                        {"dbfilter_sender", false, true, false},
                                        {"dbfilter_senderrcpt", true, true, false},
                                        {"dbfilter_subject", false, false, true}};
  // Each filter kind that is present must match: one of its patterns suffices, and all kinds
  // present must pass. For example, two rcpt patterns a and b plus subject x pass only for
  // recipient a or b with subject x. The senderrcpt kind passes on either the recipient or the
  // sender.
  for (const Filter& filter : kFilters) {
    const std::vector<std::string> patterns = TakeDbTokens(statement, filter.token);
    if (patterns.empty()) continue;
    bool matched = false;
    for (const std::string& pattern : patterns) {
      matched = (filter.recipient && MatchExact(pattern, info_.recipient)) ||
                (filter.sender && MatchExact(pattern, Sender())) || (filter.subject && MatchExact(pattern, Subject()));
      if (matched) break;
    }
    if (!matched) return false;
  }
  return true;
}

void CMessageEventValues::SaveAction(std::string& statement) {
  const std::vector<std::string> folders = TakeDbTokens(statement, "dbaction_savefolder");
  if (folders.empty()) return;
  // The hash is computed during the copy only when the statement will use it, which saves HashFile
  // a second read.
  const bool wants_hash = statement.find("{$dbvar_messagehash}") != std::string::npos;
  // Only the first savefolder token is used; the rest are removed without effect.
  const std::string folder = DatedFolder(folders.front());
  platform::UniqueFd source(open(std::string(info_.path).c_str(), O_RDONLY | O_CLOEXEC));
  std::string name;
  platform::UniqueFd copy;
  // The copy is attempted only when the folder is non-empty and can be created. The file is still
  // read when the hash is wanted.
  if (!folder.empty() && platform::MakeFolders(folder)) copy = CreateCopy(folder, BaseName(info_.path), name);
  platform::Digest digest(platform::Digest::kSha1);
  bool copied = static_cast<bool>(copy);
  char buffer[4096];
  for (ssize_t got; source && (got = read(source.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      copied = false;
      break;
    }
    const std::string_view block(buffer, static_cast<std::size_t>(got));
    if (wants_hash) digest.Update(block);
    // A failed write stops further writes, but reading continues so the digest covers the file.
    if (copied && !platform::WriteAll(copy.get(), block)) copied = false;
  }
  // Only a complete copy publishes its path, and a partial one is unlinked.
  if (copy && copied) fullpath_ = folder + "/" + name;
  if (copy && !copied) unlink((folder + "/" + name).c_str());
  // When the source did not open, hash_ stays empty and HashFile later hashes the cached message
  // instead.
  if (wants_hash && source) hash_ = platform::HexLower(digest.Final());
}

std::string CMessageEventValues::HashFile() {
  if (hash_.empty()) hash_ = platform::HexLower(platform::Sha1(Message()));
  return hash_;
}

std::optional<DbValue> CMessageEventValues::Lookup(std::string_view name, std::string_view argument) {
  // Timespan, host and bindip exist only for the two relay kinds, and desc for those and the local
  // error. For other kinds these names return none and their tokens stay unchanged.
  const bool relay = kind_ == MessageEventKind::kRelayed || kind_ == MessageEventKind::kRelayError;
  const bool error = kind_ == MessageEventKind::kLocalError || kind_ == MessageEventKind::kRelayError;
  if (name == "dbvar_size") {
    struct stat info {};
    // The size is taken at lookup time, and a file that cannot be stat'ed gives 0.
    return Number(stat(std::string(info_.path).c_str(), &info) == 0 ? info.st_size : 0);
  }
  if (name == "dbvar_filename") return Text(BaseName(info_.path));
  // This is empty until a save action of this or an earlier statement in the same event completes
  // a copy.
  if (name == "dbvar_fullpath") return Text(fullpath_);
  if (name == "dbvar_rcpt") return Text(info_.recipient);
  if (name == "dbvar_messagehash") return Text(HashFile());
  if (relay && name == "dbvar_timespan") return Number(info_.timespan);
  if (relay && name == "dbvar_host") return Text(info_.host);
  if (relay && name == "dbvar_bindip") return Text(info_.bind_ip);
  if ((relay || error) && name == "dbvar_desc") return Text(TrimView(info_.outcome, " \r\n\t"), kDescWidth);
  if (name == "dbvar_sender") return Text(Sender());
  if (name == "dbvar_messageid") return Text(HeaderValue(info_.header, "Message-ID"), kMessageIdWidth);
  if (name == "dbvar_ipaddress") return Text(HeaderValue(info_.header, "X-Originating-IP"));
  if (name == "dbvar_authuser") return Text(HeaderValue(info_.header, "X-FMS-Auth-User"));
  // {$dbvar_subject:80} cuts the subject to 80 characters; no argument or an invalid one gives
  // 250.
  if (name == "dbvar_subject") return Text(Subject(), Width(argument, kSubjectWidth));
  if (name == "dbvar_bodyformat") {
    // The media type of the message body as its sender labelled it.
    const std::string type = HeaderValue(info_.header, "Content-Type");
    // Parameters after ";" are dropped and the rest lowercased, so "Text/HTML; charset=utf-8"
    // gives "text/html" and a missing header gives "text/plain".
    const std::string media = ToLowerAscii(TrimView(std::string_view(type).substr(0, type.find(';'))));
    return Text(media.empty() ? "text/plain" : media, kBodyFormatWidth);
  }
  if (name == "dbvar_headers") return Text(info_.header, Width(argument, kHeadersWidth));
  // Without an argument this name has no value, so the token stays as written.
  if (name == "dbvar_header" && !argument.empty()) return Text(HeaderValue(info_.header, argument), kHeaderWidth);
  if (name == "dbvar_bodytext" || name == "dbvar_textbody") return Text(MessageBodyText(Message()), Width(argument, kWhole));
  return std::nullopt;
}

}  // namespace fm
