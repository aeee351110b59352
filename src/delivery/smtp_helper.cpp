#include "delivery/smtp_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/delivery_slots.h"
#include "delivery/mailing_list.h"
#include "delivery/queue_folders.h"
#include "delivery/queue_writer.h"
#include "delivery/remote_claim.h"
#include "mime/header_fields.h"
#include "platform/host_name.h"
#include "platform/time_format.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/mail.h"
#include "store/mail_store.h"
#include "store/message_names.h"
#include "store/spare_files.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kAddressTrim = " \t\r\n<>";
// The server's own Received lines a message may collect (one per pass through a queue
// folder: forwarding, aliases, catch-all) before it counts as looping.
constexpr int kMaxOwnReceived = 30;
constexpr std::uint32_t kNoOutsideMail = 0x8000;

}  // namespace

CSmtpHelper::CSmtpHelper(std::string path, CSvrContext& root, std::string bind_ip, std::string host, int* step,
                         CDeliverySlots* slots)
    : root_(root),
      config_(root.Config()),
      log_(root.EventLog()),
      mail_store_(*root.MailStore()),
      store_(root.MailStore()->Store()),
      path_(std::move(path)),
      bind_ip_(std::move(bind_ip)),
      host_(std::move(host)),
      step_(step != nullptr ? step : &own_step_),
      slots_(slots),
      file_(open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
  const std::size_t slash = path_.rfind('/');
  base_name_ = path_.substr(slash == std::string::npos ? 0 : slash + 1);
  base_name_ = base_name_.substr(0, base_name_.rfind('.'));
  struct stat info {};
  if (file_ && fstat(file_.get(), &info) == 0) file_size_ = info.st_size;
  if (config_.GetInt("log/smtpsenddebug") > 0) trace_.Begin(root_.ProgramFolder() + "/debuglog");
  trace_.Verbose("Start to process " + path_);
}

// The folders a spent file of this message may be kept in for reuse, its own first; none
// when reception does not write its folder.
std::vector<std::string> CSmtpHelper::SpareFolders() const {
  return SpareFoldersOf(root_.ProgramFolder(), path_.substr(0, path_.rfind('/')));
}

CSmtpHelper::~CSmtpHelper() {
  trace_.Verbose("Descontructor Closing file");
  file_.reset();
  if (keep_file_) {
    const std::string queued = path_.substr(0, path_.rfind('.')) + ".eml";
    // Stamped now, so that from "delay" it waits its interval instead of failing again at once.
    if (std::rename(path_.c_str(), queued.c_str()) == 0) {
      utimensat(AT_FDCWD, queued.c_str(), nullptr, 0);
      return;
    }
  }
  trace_.Verbose("Descontructor Deleting file " + path_);
  // A file of a folder reception writes is kept for a next message of that folder or the
  // one next to it (spare_files.h, SpareFoldersOf): as far as the queue is concerned it
  // is gone either way.
  bool kept = false;
  for (const std::string& folder : SpareFolders())
    if ((kept = KeepSpareFile(path_, folder))) break;
  if (!kept && unlink(path_.c_str()) != 0 && errno != ENOENT) {
    trace_.Error(static_cast<std::uint32_t>(errno), "Failed to delete file", path_);
    return;
  }
  if (ok_ && !trace_.HasError()) {
    trace_.Verbose("Everything is ok, clear temp debug log (Descontructor)");
    trace_.Remove();
  }
}

void CSmtpHelper::Step(int number, std::string_view name) {
  *step_ = number;
  trace_.Verbose(name);
}

void CSmtpHelper::Fail(const std::string& address, std::string_view reason) {
  failures_.emplace_back(address, std::string(reason));
  log_.LocalDeliveryError(sender_, address, client_ip_, reason);
  trace_.Error(address + ": " + std::string(reason));
  RaiseEvent(MessageEventKind::kLocalError, address, reason);
}

void CSmtpHelper::RaiseEvent(MessageEventKind kind, std::string_view recipient, std::string_view outcome,
                             long long timespan, std::string_view host) {
  IServiceEvents& events = root_.Events();
  if (!events.WantsMessageEvent(kind)) return;
  events.MessageEvent(kind, MessageEventInfo{path_, header_, recipient, outcome, timespan, host, bind_ip_});
}

CDomain* CSmtpHelper::Domain(std::string_view name) {
  const std::size_t at = name.rfind('@');
  if (at != std::string_view::npos) name.remove_prefix(at + 1);
  auto [slot, added] = domains_.try_emplace(ToLowerAscii(name));
  if (added) slot->second = CDomain::Open(store_, name);
  return slot->second.get();
}

CUser* CSmtpHelper::Account(std::string_view address) {
  auto [slot, added] = accounts_.try_emplace(ToLowerAscii(address));
  if (added) slot->second = CUser::Open(store_, address);
  return slot->second.get();
}

void CSmtpHelper::Run() {
  Step(1, "Delayed test");
  delayed_ = path_.find("/delay/") != std::string::npos;
  Step(2, "ProcHeader");
  if (!ProcHeader()) {
    trace_.Verbose("Failed to process header, return");
    return;
  }
  Step(3, "DetectDeliveryHost");
  if (IsLooping()) {
    // Dropping it would report a lost message as delivered: every recipient fails for good
    // instead, and the sender hears of it under the usual report rules.
    log_.LocalDeliveryError(sender_, recipient_text_, client_ip_, "dead lock loop, deleted by SMTP service");
    trace_.Error("mail loop");
    ok_ = false;
    for (std::string& recipient : SplitRecipientList(recipient_text_))
      failures_.emplace_back(std::move(recipient), std::string(delivery_reason::kMailLoop));
    if (slots_ != nullptr) slots_->ReleaseAll();
  } else {
    // A retry from "delay" was archived on its first pass.
    if (!delayed_) {
      const std::vector<std::string> spare_folders = SpareFolders();
      root_.Archive().Add(path_, spare_folders.empty() ? std::string() : spare_folders.front());
    }
    if (!DetectDeliveryHost()) {
      Step(4, "ProcDomains");
      ProcDomains();
      Step(5, "ProcRcpts");
      ProcRcpts();
      // Recipients that turned out local, went to a re-queued copy or failed will not
      // be delivered from here.
      if (slots_ != nullptr) slots_->KeepOnly(remote_);
      Step(6, "SendLocal");
      SendLocal();
    }
    Step(7, "SendRemote");
    SendRemote();
    Step(8, "DelaySend");
    DelaySend();
  }
  if (config_.GetInt("smtpsend/delivery/disablereport") > 0) return;
  Step(9, "FailureReport");
  FailureReport();
  Step(10, "SuccessReport");
  SuccessReport();
  Step(11, "End proc");
}

bool CSmtpHelper::ProcHeader() {
  if (!file_ || !ReadQueueHeader(file_.get(), header_, file_size_ > 0 ? file_size_ : -1)) {
    log_.SystemError(0, "too large mail header, dump it!");
    ok_ = false;
    return false;
  }
  body_offset_ = static_cast<long long>(header_.size());
  if (SentDateOf(header_, false) <= 0) DateUndatedMessage();
  sender_ = std::string(TrimView(HeaderValue(header_, "X-Sender"), kAddressTrim));
  recipient_text_ = Trim(HeaderValue(header_, "X-Rcpt-To"));
  client_ip_ = Trim(HeaderValue(header_, "X-Originating-IP"));
  if (recipient_text_.empty()) {
    // Nothing can deliver it; the journal says why a file dropped into a queue vanished.
    log_.SystemError(0, "no recipients in " + path_ + ", message dropped");
    trace_.Error("no recipients");
    ok_ = false;
    return false;
  }
  std::string auth = HeaderValue(header_, "X-FMS-Auth-User");
  auth_user_ = Trim(auth.substr(0, auth.find(';')));
  auth_domain_ = DomainOfAddress(auth_user_);
  if (!auth_user_.empty()) {
    CUser* account = Account(auth_user_);
    if (account && (account->get_Flags() & kNoOutsideMail) != 0) may_send_outside_ = false;
  }
  if (config_.GetInt("smtpd/nullfrom") == 0 && sender_.empty() && !StartsWithIgnoreCase(auth_user_, "system@")) {
    trace_.Error("null sender refused");
    ok_ = false;
    return false;
  }
  if (ConfirmationStage()) return false;
  LearnCorrespondents();
  if (!AddDomainFooter()) {
    ok_ = false;
    keep_file_ = true;
    return false;
  }
  root_.FilterEvents().MessageProcessing(
      MessageInfo{path_, sender_, recipient_text_, client_ip_, auth_user_, delayed_, file_size_});
  if (!delayed_ && root_.Events().WantsMessageEvent(MessageEventKind::kAccepted))
    for (const std::string& recipient : SplitRecipientList(recipient_text_))
      RaiseEvent(MessageEventKind::kAccepted, recipient);
  if (!delayed_ && config_.GetInt("listd/enabled") > 0 &&
      CMailingList(root_).HandleConfirmation(header_, recipient_text_, sender_)) {
    trace_.Verbose("list confirmation reply consumed");
    return false;
  }
  return true;
}

void CSmtpHelper::DateUndatedMessage() {
  // A program dropping a file into "pickup" chooses its name, so a name that looks dated
  // may say nothing; of the two times the later one is taken, so that no message expires
  // before either says it is due.
  std::int64_t named = 0;
  DateOfName(base_name_, named);
  struct stat info {};
  const std::int64_t written = file_ && fstat(file_.get(), &info) == 0 ? info.st_mtime : 0;
  std::int64_t when = std::max(named, written);
  if (when <= 0) when = std::time(nullptr);
  AddHeader("Date", platform::MailDate(platform::ToLocalTime(when)), header_);
  trace_.Verbose("undated message, dated " + std::to_string(when));
}

bool CSmtpHelper::IsLooping() const {
  std::string name = Trim(config_.GetString("smtpsend/domain"));
  if (name.empty()) name = platform::ComputerName();
  // Lines this server wrote: its reception line names it after "by", and every copy it
  // queued again (forwarding, aliases, catch-all) starts "from SMTPD-FWD".
  int own = 0;
  return AnyHeader(header_, "Received", [&](std::string_view value) {
    const std::size_t by = FindIgnoreCase(value, "by ");
    if (StartsWithIgnoreCase(value, "from SMTPD-FWD") ||
        (by != std::string::npos && FindIgnoreCase(value.substr(by), name) != std::string::npos))
      ++own;
    return own > kMaxOwnReceived;
  });
}

bool CSmtpHelper::DetectDeliveryHost() {
  delivery_host_set_ = !Trim(HeaderValue(header_, "X-FMS-Delivery-Host")).empty();
  if (!delivery_host_set_) return false;
  for (std::string& recipient : SplitRecipientList(recipient_text_)) remote_.push_back(std::move(recipient));
  return true;
}

}  // namespace fm
