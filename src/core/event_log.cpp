/*
 * Records server events in per-kind journals held in memory, mirrors them to dated files when
 * daily logging is on, and carries them across restarts through log/temp.log. Each event method
 * formats a line with a Format helper and the cached date from Now, then Store hands it to
 * WriteJournal, which locks only that journal's mutex and pushes under the shared max_items_ cap.
 * The constructor restores temp.log through Reload and then starts FlushLoop, which rewrites
 * temp.log every interval and prunes old daily files; the destructor stops and joins that thread.
 * Transcript files reuse the journal mutexes by index.
 */
#include "core/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/config.h"
#include "core/temp_log.h"
#include "core/text_util.h"
#include "platform/event_log.h"
#include "platform/file_util.h"
#include "platform/time_format.h"

namespace fm {

namespace {

constexpr std::size_t kMaxEventText = 255;
constexpr int kMinItems = 5;
constexpr int kMaxItemsLimit = 3002;
constexpr int kFallbackItems = 100;

// The journal date of this second. Dates have whole seconds, and breaking a time down
// and formatting it costs more than the rest of a write, so each thread does it once a
// second.
std::string_view Now() {
  // The cache is per thread, so no lock is needed; the returned view points into this thread's
  // buffer and stays valid only until this thread calls Now again in a later second, so callers
  // format with it at once.
  thread_local time_t cached_second = -1;
  thread_local char cached[64];
  thread_local std::size_t cached_length = 0;
  const auto now = std::chrono::system_clock::now();
  const time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached_length = platform::FormatDayTime(platform::ToLocalTime(now), cached, sizeof cached);
    cached_second = second;
  }
  return {cached, cached_length};
}

// Appends to a file in the log folder, bringing the folder back if an operator removed it.
void AppendToFile(const std::string& folder, const std::string& path, std::string_view bytes) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  platform::UniqueFd fd(::open(path.c_str(), kFlags, platform::kPrivateFileMode));
  // Only a missing path is retried, once, after the folders are recreated; any other open failure,
  // or a second failure, drops the bytes without notice.
  if (!fd && errno == ENOENT && platform::MakeFolders(folder))
    fd.reset(::open(path.c_str(), kFlags, platform::kPrivateFileMode));
  if (fd) platform::WriteAll(fd.get(), bytes);
}

// Builds folder/prefix, then the local date as YYYYMMDD, then suffix, so each day starts a new
// file.
std::string DatedFileName(const std::string& folder, std::string_view prefix, std::string_view suffix) {
  const platform::LocalTime now = platform::NowLocal();
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", now.year, now.month, now.day);
  std::string path = folder;
  path += '/';
  path += prefix;
  path += date;
  path += suffix;
  return path;
}

const char* TranscriptPrefix(int index) {
  // Any index not named here gets the "SMTP" prefix.
  switch (index) {
    case kTranscriptSmtpOut: return "SMTP OUT";
    case kTranscriptAntiSpam: return "ANTISPAM";
    case kTranscriptPop3: return "POP3";
    case kTranscriptImap4: return "IMAP4";
    default: return "SMTP";
  }
}

void ReportFormatted(platform::EventType type, const char* format, va_list args) {
  char text[kMaxEventText + 1];
  // Text beyond 255 characters is cut off by vsnprintf rather than reported.
  std::vsnprintf(text, sizeof text, format, args);
  platform::ReportEvent(type, text);
}

}  // namespace

CEventLog::CEventLog(const CConfig& config, std::chrono::milliseconds flush_interval)
    : config_(config), log_folder_(config.ProgramFolder() + "/log") {
  // Reload fills the journals without their locks; this holds only because the flush thread starts
  // afterwards and no other caller can reach the object yet.
  Reload();
  flush_thread_ = std::thread(&CEventLog::FlushLoop, this, flush_interval);
}

CEventLog::~CEventLog() {
  {
    // stop_ is set under flush_mutex_ so FlushLoop cannot test the predicate, miss the change and
    // then sleep a full interval.
    std::lock_guard lock(flush_mutex_);
    stop_ = true;
  }
  flush_wake_.notify_all();
  if (flush_thread_.joinable()) flush_thread_.join();
}

void CEventLog::ReportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportFormatted(platform::EventType::kError, format, args);
  va_end(args);
}

void CEventLog::ReportInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportFormatted(platform::EventType::kInformation, format, args);
  va_end(args);
}

void CEventLog::Store(JournalKind kind, const JournalLine& line) { WriteJournal(static_cast<int>(kind), line.view()); }

void CEventLog::MessageReceived(std::string_view client_ip, std::string_view from, std::string_view to,
                                std::string_view subject) {
  JournalLine line;
  FormatMessageReceived(line, client_ip, from, to, subject, Now());
  Store(JournalKind::enMessage, line);
}

void CEventLog::MessageSent(std::string_view remote_server, std::string_view from, std::string_view to,
                            std::string_view client_ip) {
  JournalLine line;
  FormatMessageSent(line, remote_server, from, to, client_ip, Now());
  Store(JournalKind::enMessageSent, line);
}

void CEventLog::MessageRedirected(std::string_view from, std::string_view to, std::string_view client_ip,
                                  std::string_view redirection) {
  JournalLine line;
  FormatMessageRedirected(line, from, to, client_ip, redirection, Now());
  Store(JournalKind::enMessageRedirect, line);
}

void CEventLog::WebLogin(std::string_view type, std::string_view client_ip, std::string_view user) {
  JournalLine line;
  FormatWebLogin(line, type, client_ip, user, Now());
  Store(JournalKind::enWebLogin, line);
}

void CEventLog::Connection(JournalKind kind, std::string_view client_ip,
                           std::chrono::system_clock::time_point start) {
  JournalLine line;
  // The duration counts whole seconds since start, and the time written is the start, not now.
  auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start);
  FormatConnection(line, client_ip, spent.count(), platform::DayTime(platform::ToLocalTime(start)));
  Store(kind, line);
}

void CEventLog::SmtpConnection(std::string_view client_ip, std::chrono::system_clock::time_point start) {
  Connection(JournalKind::enSmtpConnection, client_ip, start);
}

void CEventLog::Pop3Connection(std::string_view client_ip, std::chrono::system_clock::time_point start) {
  Connection(JournalKind::enPop3Connection, client_ip, start);
}

void CEventLog::AuthError(std::string_view auth_type, std::string_view client_ip, std::string_view user,
                          std::string_view description) {
  JournalLine line;
  FormatAuthError(line, auth_type, client_ip, user, description, Now());
  Store(JournalKind::enAuthError, line);
}

void CEventLog::LocalDeliveryError(std::string_view from, std::string_view to, std::string_view client,
                                   std::string_view description) {
  JournalLine line;
  FormatDeliveryError(line, from, to, client, description, Now());
  Store(JournalKind::enLocalDeliveryError, line);
}

void CEventLog::RemoteDeliveryError(std::string_view from, std::string_view to, std::string_view client_ip,
                                    std::string_view description) {
  JournalLine line;
  FormatDeliveryError(line, from, to, client_ip, description, Now());
  Store(JournalKind::enRemoteDeliveryError, line);
}

void CEventLog::SystemError(uint32_t code, std::string_view description) {
  JournalLine line;
  FormatSystemError(line, code, description, Now());
  Store(JournalKind::enSystemError, line);
}

void CEventLog::LocalDelivery(std::string_view from, std::string_view to, std::string_view client_ip) {
  JournalLine line;
  FormatLocalDelivery(line, from, to, client_ip, Now());
  Store(JournalKind::enMessageLocal, line);
}

void CEventLog::Command(JournalKind kind, int sequence, std::string_view client_ip, std::string_view text,
                        bool from_client) {
  JournalLine line;
  FormatCommand(line, sequence, client_ip, text, from_client, Now());
  Store(kind, line);
}

void CEventLog::SmtpCommand(int sequence, std::string_view client_ip, std::string_view text, bool from_client) {
  Command(JournalKind::enSmtpCommands, sequence, client_ip, text, from_client);
}

void CEventLog::Pop3Command(int sequence, std::string_view client_ip, std::string_view text, bool from_client) {
  Command(JournalKind::enPop3Commands, sequence, client_ip, text, from_client);
}

void CEventLog::Imap4Command(int sequence, std::string_view client_ip, std::string_view text, bool from_client) {
  Command(JournalKind::enImap4Commands, sequence, client_ip, text, from_client);
}

void CEventLog::Blocklist(std::string_view client_ip, std::string_view from, std::string_view description) {
  JournalLine line;
  FormatBlocklist(line, client_ip, from, description, Now());
  Store(JournalKind::enRBLS, line);
}

void CEventLog::AntiSpam(std::string_view from, std::string_view to, std::string_view description) {
  JournalLine line;
  FormatAntiSpam(line, from, to, description, Now());
  Store(JournalKind::enAntiSpam, line);
}

void CEventLog::AddressBinding(std::string_view from, std::string_view auth_user, std::string_view forwarder,
                               std::string_view to, std::string_view client_ip, std::string_view bind_ip) {
  JournalLine line;
  FormatAddressBinding(line, from, auth_user, forwarder, to, client_ip, bind_ip, Now());
  Store(JournalKind::enIPBind, line);
}

void CEventLog::WriteJournal(int index, std::string_view line) {
  // When logging is disabled or the index is outside the journals, the line is dropped before any
  // lock is taken.
  if (!enabled_.load() || index < 0 || index >= kJournalCount) return;
  // log/dailylog is read on every line, so turning daily files on or off takes effect at once.
  const bool daily = config_.GetInt("log/dailylog") > 0;
  Journal& journal = journals_[static_cast<std::size_t>(index)];
  std::lock_guard lock(journal.mutex);
  journal.lines.Push(line, static_cast<std::size_t>(max_items_.load()));
  // The dated append runs under the journal's mutex, so lines of one journal reach its daily file
  // in push order; the file copy is cut to kJournalLineMax.
  if (daily)
    AppendToFile(log_folder_, DatedFileName(log_folder_, "Journal-", std::string("-") + JournalName(index) + ".log"),
                 line.substr(0, kJournalLineMax));
}

std::string CEventLog::GetJournal(int index) const {
  if (index < 0 || index >= kJournalCount) return {};
  std::string text = JournalHeader(index);
  // The top-sender journal keeps no lines: it is rendered from the sender tally, capped by the
  // same item limit.
  if (index == static_cast<int>(JournalKind::enTopSender)) {
    text += top_senders_.Render(static_cast<std::size_t>(max_items_.load()));
    return text;
  }
  const Journal& journal = journals_[static_cast<std::size_t>(index)];
  std::lock_guard lock(journal.mutex);
  // 128 bytes per line is only an estimate for reserve; longer lines still append correctly.
  text.reserve(text.size() + journal.lines.size() * 128);
  journal.lines.ForEachNewestFirst([&](std::string_view line) { text += line; });
  return text;
}

void CEventLog::SetEnabled(bool enabled) {
  enabled_ = enabled;
  // Disabling empties every journal and the sender tally; enabling again starts from empty rather
  // than restoring them.
  if (enabled) return;
  for (Journal& journal : journals_) {
    std::lock_guard lock(journal.mutex);
    journal.lines.Clear();
  }
  top_senders_.Clear();
}

void CEventLog::SetMaxItems(int items) {
  // Accepted range is 5 to 3001: 4 or 3002 become 100, while 5 and 3001 are kept.
  if (items < kMinItems || items >= kMaxItemsLimit) items = kFallbackItems;
  max_items_ = items;
  for (Journal& journal : journals_) {
    std::lock_guard lock(journal.mutex);
    // Existing journals are cut to the new cap at once, not only at their next push.
    journal.lines.Trim(static_cast<std::size_t>(items));
  }
}

void CEventLog::AddTopSender(std::string_view sender, std::string_view authuser, std::string_view forwarder,
                             std::string_view extra) {
  top_senders_.Add(sender, authuser, forwarder, extra);
}

std::mutex& CEventLog::TranscriptLock(int index) {
  // An out-of-range index falls back to the SMTP transcript's lock, so no index reaches outside
  // journals_; a transcript shares its mutex with the journal at the same index.
  if (index < 0 || index >= kJournalCount) index = kTranscriptSmtp;
  return journals_[static_cast<std::size_t>(index)].mutex;
}

void CEventLog::WriteTranscript(int index, std::string_view bytes) {
  // The dated path is built before locking, so the critical section holds only the append.
  const std::string path = DatedFileName(log_folder_, TranscriptPrefix(index), ".log");
  std::lock_guard lock(TranscriptLock(index));
  AppendToFile(log_folder_, path, bytes);
}

void CEventLog::Reload() {
  std::string file;
  // Any status but kOk leaves the journals empty; the read is limited to kMaxTempLogBytes.
  if (platform::ReadWholeFile(log_folder_ + "/temp.log", file, kMaxTempLogBytes) != platform::ReadStatus::kOk)
    return;
  // No item limit here: the context applies "log/maxitems" right afterwards.
  ParseTempLog(file, [this](int index, std::string_view line) {
    journals_[static_cast<std::size_t>(index)].lines.Push(line, SIZE_MAX);
  });
}

void CEventLog::WriteTempLog() {
  std::string file;
  for (int index = 0; index < kJournalCount; ++index) {
    const Journal& journal = journals_[static_cast<std::size_t>(index)];
    std::lock_guard lock(journal.mutex);
    // Each line goes out as "<index>|<line>", oldest first, so ParseTempLog can route it back and
    // Reload's pushes rebuild the same order. Each journal is locked only while it is copied, so
    // the file is consistent within a journal but not across journals.
    const std::string prefix = std::to_string(index) + "|";
    journal.lines.ForEachOldestFirst([&](std::string_view line) {
      file += prefix;
      file += line;
    });
  }
  platform::MakeFolders(log_folder_);
  // The whole file is replaced on each flush, so temp.log holds the journals as they were at this
  // call.
  platform::WriteFileDurable(log_folder_ + "/temp.log", file);
}

void CEventLog::DeleteExpiredDailyFiles(int days) {
  const time_t now = ::time(nullptr);
  // One spare day is kept: with days = 7 a file survives 8 × 86400 = 691200 seconds after its last
  // change.
  const time_t keep_seconds = static_cast<time_t>(days + 1) * 86400;
  for (const std::string& name : platform::ListFilesWithSuffix(log_folder_, ".log")) {
    // Only names starting with "journal-" in any case are pruned, so the dated transcript files
    // are left alone.
    if (!StartsWithIgnoreCase(name, "journal-")) continue;
    const std::string path = log_folder_ + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // A zero modification time falls back to the change time.
    time_t written = st.st_mtime != 0 ? st.st_mtime : st.st_ctime;
    if (written + keep_seconds < now) ::unlink(path.c_str());
  }
}

// Flush reads log/dailylog now, while the flush thread keeps the value it read when it started.
void CEventLog::Flush() { FlushWith(config_.GetInt("log/dailylog")); }

void CEventLog::FlushWith(int daily_days) {
  WriteTempLog();
  // temp.log is always written first; pruning runs only when daily files are on.
  if (daily_days > 0) DeleteExpiredDailyFiles(daily_days);
}

void CEventLog::FlushLoop(std::chrono::milliseconds interval) {
  const int days = config_.GetInt("log/dailylog");  // read once, as the thread starts
  std::unique_lock lock(flush_mutex_);
  // wait_for returns false on each timeout, which starts a flush, and true once stop_ is set,
  // which ends the loop. flush_mutex_ is released during the flush so the destructor can set stop_
  // without waiting for disk work.
  while (!flush_wake_.wait_for(lock, interval, [this] { return stop_; })) {
    lock.unlock();
    try {
      FlushWith(days);
    } catch (...) {
      // A full disk or a vanished folder must not end the thread; the next pass retries.
    }
    lock.lock();
  }
}

}  // namespace fm
