#include "integrations/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/config.h"
#include "core/event_log.h"
#include "integrations/archive_message.h"
#include "integrations/background_thread.h"
#include "mime/stored_header.h"
#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/hex.h"
#include "store/message_names.h"
#include "store/spare_files.h"

namespace fm {

namespace {

constexpr std::string_view kPartSuffix = ".tmp";
constexpr int kNameCounterEnd = 99;  // the name counter runs 0 to 98
constexpr int kNameAttempts = 200;
constexpr std::chrono::milliseconds kNameRetryDelay{50};
constexpr std::size_t kBatchSize = 100;

// The kernel copies the bytes (sharing blocks where the file system can), so a large
// message never passes through this thread's memory; a plain read/write loop stands in
// where the kernel cannot copy between these two files.
bool CopyFile(int from, int to) {
  for (;;) {
    const ssize_t copied = copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (copied == 0) return true;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!platform::WriteAll(to, std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
  }
}

bool IsConnectionFault(const platform::OdbcError& error) { return error.State().starts_with("08"); }

}  // namespace

CArchive::CArchive(const CConfig& config, CEventLog& log, std::function<bool(const std::string&)> is_local_domain,
                   Options options)
    : config_(config),
      log_(log),
      is_local_domain_(std::move(is_local_domain)),
      options_(options),
      folder_(config.ProgramFolder() + "/archivetemp") {
  platform::MakeFolders(folder_);
  // A copy cut short by a sudden end is incomplete; its message was never handed over.
  for (const std::string& name : platform::ListFilesWithSuffix(folder_, kPartSuffix))
    unlink((folder_ + "/" + name).c_str());
  files_ = platform::ListFilesWithSuffix(folder_, kMessageSuffix).size();
  thread_ = std::thread([this] { Run(); });
}

CArchive::~CArchive() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool CArchive::Enabled() const {
  return config_.GetInt("archive/enabled") != 0 && !config_.GetString("archive/connstr").empty();
}

void CArchive::Add(const std::string& path, const std::string& spare_folder) {
  if (!Enabled()) return;
  {
    std::lock_guard lock(mutex_);
    if (files_ >= options_.capacity) {
      ++dropped_;  // reported after the worker's next pass, so a flood makes few lines
      return;
    }
    ++files_;  // the place is taken before the file, so concurrent calls cannot overshoot
  }
  Placed placed = Placed::kNameTaken;
  bool linkable = true;
  std::string stem;
  for (int attempt = 0; attempt < kNameAttempts && placed == Placed::kNameTaken; ++attempt) {
    int counter = 0;
    {
      std::lock_guard lock(mutex_);
      counter = counter_;
      counter_ = (counter_ + 1) % kNameCounterEnd;
    }
    stem = folder_ + "/" + UniqueStem(counter);
    if (linkable) placed = Link(path, stem, linkable);
    if (!linkable) placed = Copy(path, stem);
    if (placed == Placed::kNameTaken) std::this_thread::sleep_for(kNameRetryDelay);
  }
  {
    std::lock_guard lock(mutex_);
    if (placed == Placed::kDone) {
      wake_ = true;
      if (linkable && !spare_folder.empty()) spare_folders_.emplace(stem + std::string(kMessageSuffix), spare_folder);
    } else {
      --files_;
    }
  }
  if (placed == Placed::kDone) changed_.notify_all();
}

// A queue file is never changed once written (a rewrite is a new file renamed over it), so
// a second name for it serves as well as a copy, and costs neither a new file nor a pass
// over the message's bytes. Where the folders are on different file systems, links are
// refused or a folder is missing, `linkable` turns false and the message is copied: the
// copy writes the error line a missing "archivetemp" calls for.
CArchive::Placed CArchive::Link(const std::string& path, const std::string& stem, bool& linkable) {
  if (link(path.c_str(), (stem + std::string(kMessageSuffix)).c_str()) == 0) return Placed::kDone;
  if (errno == EEXIST) return Placed::kNameTaken;
  linkable = false;
  return Placed::kFailed;
}

// Written under a temporary name and renamed when complete: the worker never reads a file
// that is still being written.
CArchive::Placed CArchive::Copy(const std::string& path, const std::string& stem) {
  platform::UniqueFd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return Placed::kFailed;
  const std::string part = stem + std::string(kPartSuffix);
  platform::UniqueFd target = platform::CreateNewFile(part);
  if (!target) {
    if (errno == EEXIST) return Placed::kNameTaken;
    log_.SystemError(static_cast<std::uint32_t>(errno), "archive creates file failed!");
    return Placed::kFailed;
  }
  if (!CopyFile(source.get(), target.get())) {
    log_.SystemError(static_cast<std::uint32_t>(errno), "archive creates file failed!");
    unlink(part.c_str());
    return Placed::kFailed;
  }
  if (platform::RenameFileNoReplace(part, stem + std::string(kMessageSuffix))) return Placed::kDone;
  unlink(part.c_str());
  return errno == EEXIST ? Placed::kNameTaken : Placed::kFailed;
}

void CArchive::MarkSpam(std::string_view header) {
  if (config_.GetInt("archive/enabled") == 0) return;
  MarkSpamIdentity(ArchiveIdentity(header.substr(0, HeaderBlockSize(header))));
}

void CArchive::MarkSpamIdentity(std::string identity) {
  {
    std::lock_guard lock(mutex_);
    if (marks_.size() >= options_.capacity) {
      ++dropped_;
      return;
    }
    marks_.push_back(std::move(identity));
    wake_ = true;
  }
  changed_.notify_all();
}

std::size_t CArchive::Pending() const {
  std::lock_guard lock(mutex_);
  return files_ + marks_.size();
}

bool CArchive::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return files_ == 0 && marks_.empty() && !busy_; });
}

void CArchive::Run() {
  using Clock = std::chrono::steady_clock;
  LowerThreadPriority();
  std::unique_lock lock(mutex_);
  retention_due_ = Clock::now();  // the rules run once at start, then about once an hour
  while (!stop_) {
    // After a failed pass new messages do not bring the next one forward: during an outage
    // the database is tried once per pause, however fast mail arrives.
    const bool pausing = retry_at_ != Clock::time_point{};
    const Clock::time_point until = pausing ? std::min(retry_at_, retention_due_) : retention_due_;
    changed_.wait_until(lock, until, [this, pausing] { return stop_ || (wake_ && !pausing); });
    if (stop_) return;
    const Clock::time_point now = Clock::now();
    if (pausing && now >= retry_at_) {
      retry_at_ = {};
      wake_ = true;
    }
    if ((!wake_ || retry_at_ != Clock::time_point{}) && now < retention_due_) continue;
    if (options_.yield_to_busy_machine) {
      gate_.Wait(lock, changed_, [this] { return stop_ || files_ + marks_.size() >= options_.capacity / 2; });
      if (stop_) return;
    }
    wake_ = false;
    Pass(lock);
    ReportDrops(lock);
    changed_.notify_all();
  }
}

void CArchive::Pass(std::unique_lock<std::mutex>& lock) {
  busy_ = true;
  // Marks taken now belong to messages handed over before them, whose files this pass sees.
  std::deque<std::string> marks;
  marks.swap(marks_);
  lock.unlock();
  bool failed = false;
  if (Enabled()) {
    std::vector<std::string> paths = platform::ListFilesWithSuffix(folder_, kMessageSuffix);
    std::sort(paths.begin(), paths.end());  // dated names: oldest first
    for (std::string& name : paths) name = folder_ + "/" + name;
    // Many messages to one commit: a commit waits for the database's disk, a row does not.
    for (std::size_t start = 0; start < paths.size() && !stop_;) {
      const std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                           paths.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(paths.size(), start + kBatchSize)));
      const std::optional<std::size_t> refused = StoreBatch(batch);
      if (!refused) {
        start += batch.size();
        continue;
      }
      failed = true;
      if (!connection_) break;  // the database is away: the rest waits for the next pass
      // The refused file stays for the next pass; the ones before it go in without it.
      if (*refused > 0 && StoreBatch({batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(*refused)}) &&
          !connection_)
        break;
      start += *refused + 1;
    }
  }
  // A file the database refuses must not hold the marks back; only a database that is away does.
  if (!marks.empty() && ((failed && !connection_) || !ApplyMarks(marks))) failed = true;
  if (std::chrono::steady_clock::now() >= retention_due_) {
    ApplyRetention();
    retention_due_ = std::chrono::steady_clock::now() + options_.retention_interval;
  }
  lock.lock();
  marks_.insert(marks_.begin(), marks.begin(), marks.end());
  if (failed) retry_at_ = std::chrono::steady_clock::now() + options_.retry_delay;
  busy_ = false;
}

bool CArchive::Connect() {
  const std::string wanted = config_.GetString("archive/connstr");
  if (wanted.empty()) return false;
  if (connection_ && wanted == opened_with_) return true;
  connection_.reset();
  try {
    connection_ = std::make_unique<platform::OdbcConnection>(wanted, options_.timeout_seconds);
    // A message's row, its owners and their flag land together: a reader never sees a
    // message without its owners, and one commit per message is cheaper than one per row.
    connection_->SetAutoCommit(false);
    opened_with_ = wanted;
    dialect_ = DialectOf(connection_->DbmsName());
    return true;
  } catch (const platform::OdbcError&) {
    return false;
  }
}

std::optional<std::size_t> CArchive::StoreBatch(const std::vector<std::string>& paths) {
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string message;
    const platform::ReadStatus status = platform::ReadWholeFile(paths[i], message);
    if (status == platform::ReadStatus::kMissing) continue;
    if (status != platform::ReadStatus::kOk) {
      if (connection_) connection_->Rollback();
      return i;
    }
    if (!Connect()) return i;
    try {
      StoreMessage(message);
    } catch (const platform::OdbcError& error) {
      connection_->Rollback();
      if (IsConnectionFault(error)) connection_.reset();
      return i;
    }
    stored.push_back(paths[i]);
  }
  if (connection_) {
    try {
      connection_->Commit();
    } catch (const platform::OdbcError& error) {
      connection_->Rollback();
      if (IsConnectionFault(error)) connection_.reset();
      return 0;
    }
  }
  std::size_t gone = 0;
  for (const std::string& path : paths) {
    std::string spare_folder;
    {
      std::lock_guard lock(mutex_);
      if (auto found = spare_folders_.find(path); found != spare_folders_.end()) {
        spare_folder = std::move(found->second);
        spare_folders_.erase(found);
      }
    }
    if ((!spare_folder.empty() && KeepSpareFile(path, spare_folder)) || unlink(path.c_str()) == 0 || errno == ENOENT)
      ++gone;
  }
  std::lock_guard lock(mutex_);
  files_ -= std::min(files_, gone);
  return std::nullopt;
}

void CArchive::StoreMessage(const std::string& message) {
  // Every statement writes (an insert guarded by NOT EXISTS rather than a look-up first):
  // a transaction that read before writing could dead-lock with the event hooks writing
  // the same SQLite file, since neither could then upgrade its lock. The owners are known
  // before the row is written, so a new row carries its local-domain flag at once.
  const ArchiveRecord record = MakeArchiveRecord(message);
  const std::string_view header = std::string_view(message).substr(0, HeaderBlockSize(message));
  std::vector<ArchiveOwner> owners;
  bool any_local = false;
  for (auto& [user, domain] : ArchiveOwners(header)) {
    const bool local = is_local_domain_(domain);
    any_local = any_local || local;
    owners.push_back({std::move(user), std::move(domain), local});
  }
  platform::OdbcConnection& db = *connection_;
  const std::string sql =
      "INSERT INTO fms_archive ( mail_messageid, mail_subject, mail_sender, source_ip, auth_user, is_spam, "
      "mail_haslocaldomain, is_delivery_report, mail_datetime, mail_size, mail_message, sha_hash, mail_headers, "
      "mail_bodytext, mail_hasattachment ) SELECT ?, ?, ?, ?, ?, " +
      std::to_string(record.is_spam ? 1 : 0) + ", " + std::to_string(any_local ? 1 : 0) + ", " +
      std::to_string(record.is_delivery_report ? 1 : 0) + ", CURRENT_TIMESTAMP, ?, ?, ?, ?, ?, " +
      std::to_string(record.has_attachment ? 1 : 0) +
      " WHERE NOT EXISTS( SELECT mail_messageid FROM fms_archive WHERE mail_messageid = ? )";
  // The size is bound, not written into the text, so that messages of every size share one
  // prepared statement. The message goes in as bytes: mail is not always valid UTF-8, and
  // a text column would refuse it or change it.
  constexpr std::uint64_t kSizeIsInteger = 1u << 5;
  constexpr std::uint64_t kMessageIsBytes = 1u << 6;
  const long long added = db.Execute(sql,
                                     {record.identity, record.subject, record.sender, record.source_ip,
                                      record.auth_user, std::to_string(message.size()), message,
                                      platform::HexLower(platform::Sha1(message)), record.headers, record.body_text,
                                      record.identity},
                                     kMessageIsBytes, kSizeIsInteger);
  if (added != 1) {
    // A copy of a message archived before: it may now be spam, or belong to a local party.
    if (record.is_spam)
      db.Execute("UPDATE fms_archive SET is_spam = 1 WHERE is_spam = 0 AND mail_messageid = ?", {record.identity});
    if (any_local)
      db.Execute("UPDATE fms_archive SET mail_haslocaldomain = 1 WHERE mail_haslocaldomain = 0 AND mail_messageid = ?",
                 {record.identity});
  }
  for (const DbStatement& statement : OwnerStatements(dialect_, record.identity, owners))
    ExecuteDbStatement(db, statement);
}

bool CArchive::ApplyMarks(std::deque<std::string>& marks) {
  if (!Connect()) return false;
  while (!marks.empty()) {
    try {
      connection_->Execute("UPDATE fms_archive SET is_spam = 1 WHERE mail_messageid = ?", {marks.front()});
      connection_->Commit();
    } catch (const platform::OdbcError& error) {
      connection_->Rollback();
      if (IsConnectionFault(error)) {
        connection_.reset();
        return false;
      }
    }
    marks.pop_front();
  }
  return true;
}

void CArchive::ApplyRetention() {
  const std::vector<RetentionRule> rules = ParseRetentionRules(config_.GetString("_archive_delete_history"));
  if (rules.empty() || !Connect()) return;
  try {
    for (const DbStatement& statement : RetentionStatements(rules, dialect_, std::time(nullptr)))
      ExecuteDbStatement(*connection_, statement);
    connection_->Commit();
  } catch (const platform::OdbcError& error) {
    connection_->Rollback();
    log_.ReportError("archive retention failed: %s", error.what());
    if (IsConnectionFault(error)) connection_.reset();
  }
}

void CArchive::ReportDrops(std::unique_lock<std::mutex>& lock) {
  if (dropped_ == 0) return;
  const std::size_t dropped = std::exchange(dropped_, 0);
  lock.unlock();
  log_.ReportError("archive queue full: %zu messages not archived", dropped);
  lock.lock();
}

}  // namespace fm
