// The spam manager's task queue and worker: Junk cleaning after spam was filed or a
// mailbox ran full, cleaning of a named folder, releasing held mail, and the hourly expiry
// of held-message records.

#include <chrono>
#include <cstring>
#include <ctime>

#include "antispam/spam_manager.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "platform/file_util.h"
#include "mime/header_fields.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm {
namespace {

// A folder cleaned less than this many seconds ago is not walked again.
constexpr std::int64_t kCleanInterval = 3600;
// Tasks beyond this many wait for nobody: the queue is a hint, and a flood of full
// mailboxes must not eat memory.
constexpr std::size_t kMaxTasks = 10000;
constexpr std::string_view kStampFile = "/clearstamp.dat";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t ReadStamp(const std::string& path) {
  std::string bytes;
  if (platform::ReadWholeFile(path, bytes, 64) != platform::ReadStatus::kOk || bytes.size() != 8) return 0;
  std::int64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

void WriteStamp(const std::string& path, std::int64_t value) {
  std::string bytes(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
  platform::WriteFileDurable(path, bytes);
}

}  // namespace

void CSpamManager::PushTask(std::string task) {
  {
    std::lock_guard guard(task_lock_);
    if (stopping_ || tasks_.size() >= kMaxTasks) return;
    for (const std::string& queued : tasks_)
      if (queued == task) return;  // the same cleaning is already waiting
    tasks_.push_back(std::move(task));
  }
  task_wake_.notify_one();
}

bool CSpamManager::PopTask(std::string& task) {
  std::unique_lock guard(task_lock_);
  task_wake_.wait_for(guard, std::chrono::seconds(3600), [this] { return stopping_ || !tasks_.empty(); });
  if (stopping_ || tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

void CSpamManager::Worker() {
  for (;;) {
    std::string task;
    const bool got = PopTask(task);
    {
      std::lock_guard guard(task_lock_);
      if (stopping_) return;
    }
    if (got) RunTask(task);
    ExpireHeldRecords(false);
  }
}

void CSpamManager::RunTask(std::string_view task) {
  std::string text(task);
  text += "\r\n\r\n";
  const std::string command = ToLowerAscii(Trim(HeaderValue(text, "command")));
  const std::string user = Trim(HeaderValue(text, "user"));
  const int expiration = config_.GetInt("avs/expiration");
  if (command == "clearjunk") {
    CleanFolder(user, kJunkName, expiration);
  } else if (command == "clearfolder") {
    CleanFolder(user, Trim(HeaderValue(text, "folder")), LeadingInt(HeaderValue(text, "dayoffset")));
  } else if (command == "approvenospam") {
    ReleaseHeld(Trim(HeaderValue(text, "from")), Trim(HeaderValue(text, "to")));
  }
}

int CSpamManager::CleanFolder(std::string_view account, std::string_view folder_name, int days) {
  CMailStore* mail_store = context_.MailStore();
  if (mail_store == nullptr || days <= 0 || folder_name.empty()) return 0;
  auto user = CUser::Open(mail_store->Store(), account);
  if (!user) return 0;
  const std::string folder = user->MailboxFolder();
  if (folder.empty()) return 0;
  CMBXCollection mailboxes(folder, *mail_store);
  CMBX* mbx = mailboxes.get_ItemByName(folder_name);
  if (mbx == nullptr) return 0;
  const std::string stamp = mbx->get_Path() + std::string(kStampFile);
  const std::int64_t now = Now();
  if (now - ReadStamp(stamp) < kCleanInterval) return 0;
  WriteStamp(stamp, now);

  const std::int64_t oldest = now - static_cast<std::int64_t>(days) * 86400;
  CMailCollection& items = mbx->get_Items();
  std::vector<std::string> names;
  const int count = items.get_Count("sort=imap4;order=ascent");
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<CMail> mail = items.get_Items(i, "sort=imap4;order=ascent");
    if (!mail) continue;
    const std::int64_t arrived = mail->get_InternalDate();
    // Arrival order is not name order (a message keeps the name it was queued under), so
    // every message is looked at rather than stopping at the first recent one.
    if (arrived <= 0 || arrived >= oldest) continue;
    names.push_back(mail->get_Name());
  }
  for (const std::string& name : names) items.Remove(name, false);
  if (!names.empty()) items.DumpIndexEx();
  return static_cast<int>(names.size());
}

}  // namespace fm
