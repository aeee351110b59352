#pragma once
// The log writer: the eighteen journals (recent lines kept in memory for the
// administration service, carried across restarts in log/temp.log, optionally appended to
// one file per journal and day), session transcripts, and the system event log.
//
// Thread-safety: every member may be called from any thread. Each journal has its own
// lock, held for the in-memory update and the daily-file append only, so journals never
// block each other.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/journal_kinds.h"
#include "core/journal_line.h"
#include "core/journal_ring.h"
#include "core/top_senders.h"

namespace fm {

class CConfig;

inline constexpr std::chrono::milliseconds kJournalFlushInterval{120000};
inline constexpr int kDefaultJournalItems = 500;
// A temp.log larger than any that the journals can produce is not reloaded at all.
inline constexpr std::size_t kMaxTempLogBytes = 64u << 20;

// The index a session passes to WriteTranscript selects the file name prefix.
inline constexpr int kTranscriptSmtpOut = 1;
inline constexpr int kTranscriptSmtp = 11;
inline constexpr int kTranscriptAntiSpam = 13;
inline constexpr int kTranscriptPop3 = 14;
inline constexpr int kTranscriptImap4 = 15;

class CEventLog {
 public:
  // Reloads log/temp.log under the configuration's program folder and starts the thread
  // that rewrites it every `flush_interval` (and cleans old daily files).
  explicit CEventLog(const CConfig& config, std::chrono::milliseconds flush_interval = kJournalFlushInterval);
  // Stops the flush thread. No final flush: the lines of the last interval are lost, as
  // they would be in the sudden end the server is built for.
  ~CEventLog();

  CEventLog(const CEventLog&) = delete;
  CEventLog& operator=(const CEventLog&) = delete;

  // System event log entries (syslog and log/events.log), at most 255 characters.
  void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ReportInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // One writer per journal, arguments in the order each journal's callers have them.
  void MessageReceived(std::string_view client_ip, std::string_view from, std::string_view to,
                       std::string_view subject);
  void MessageSent(std::string_view remote_server, std::string_view from, std::string_view to,
                   std::string_view client_ip);
  void MessageRedirected(std::string_view from, std::string_view to, std::string_view client_ip,
                         std::string_view redirection);
  void WebLogin(std::string_view type, std::string_view client_ip, std::string_view user);
  void SmtpConnection(std::string_view client_ip, std::chrono::system_clock::time_point start);
  void Pop3Connection(std::string_view client_ip, std::chrono::system_clock::time_point start);
  void AuthError(std::string_view auth_type, std::string_view client_ip, std::string_view user,
                 std::string_view description);
  void LocalDeliveryError(std::string_view from, std::string_view to, std::string_view client,
                          std::string_view description);
  void RemoteDeliveryError(std::string_view from, std::string_view to, std::string_view client_ip,
                           std::string_view description);
  // `code` is the system error number (errno), or 0 for a plain notice.
  void SystemError(uint32_t code, std::string_view description);
  void LocalDelivery(std::string_view from, std::string_view to, std::string_view client_ip);
  void SmtpCommand(int sequence, std::string_view client_ip, std::string_view text, bool from_client);
  void Blocklist(std::string_view client_ip, std::string_view from, std::string_view description);
  void AntiSpam(std::string_view from, std::string_view to, std::string_view description);
  void Pop3Command(int sequence, std::string_view client_ip, std::string_view text, bool from_client);
  void Imap4Command(int sequence, std::string_view client_ip, std::string_view text, bool from_client);
  void AddressBinding(std::string_view from, std::string_view auth_user, std::string_view forwarder,
                      std::string_view to, std::string_view client_ip, std::string_view bind_ip);

  // Stores one formatted line in journal `index` (ignored when recording is off or the
  // index is not 0..17) and appends it to the day's file when "log/dailylog" is on.
  void WriteJournal(int index, std::string_view line);
  // The journal's header, then its lines newest first; for enTopSender the rendered
  // top-sender lines. Empty text for an unknown index.
  std::string GetJournal(int index) const;

  // Off clears every journal and the top-sender records.
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_.load(); }
  // Values below 5 or from 3002 up become 100; journals are cut to their newest lines.
  void SetMaxItems(int items);
  int MaxItems() const { return max_items_.load(); }

  void AddTopSender(std::string_view sender, std::string_view authuser, std::string_view forwarder,
                    std::string_view extra);

  // Appends raw transcript bytes to today's file for `index` ("SMTP OUT", "ANTISPAM",
  // "POP3", "IMAP4", else "SMTP" followed by yyyymmdd.log).
  void WriteTranscript(int index, std::string_view bytes);

  // Rewrites log/temp.log now and deletes expired daily files; what the flush thread
  // does every interval.
  void Flush();

  const std::string& LogFolder() const { return log_folder_; }

 private:
  struct Journal {
    mutable std::mutex mutex;
    JournalRing lines;
  };

  void Connection(JournalKind kind, std::string_view client_ip, std::chrono::system_clock::time_point start);
  void Command(JournalKind kind, int sequence, std::string_view client_ip, std::string_view text,
               bool from_client);
  void Reload();
  void WriteTempLog();
  void FlushWith(int daily_days);
  void DeleteExpiredDailyFiles(int days);
  void FlushLoop(std::chrono::milliseconds interval);
  void Store(JournalKind kind, const JournalLine& line);
  std::mutex& TranscriptLock(int index);

  const CConfig& config_;
  std::string log_folder_;
  std::atomic<bool> enabled_{true};
  std::atomic<int> max_items_{kDefaultJournalItems};
  std::array<Journal, kJournalCount> journals_;
  CTopSenders top_senders_;

  std::mutex flush_mutex_;
  std::condition_variable flush_wake_;
  bool stop_ = false;
  std::thread flush_thread_;
};

}  // namespace fm
