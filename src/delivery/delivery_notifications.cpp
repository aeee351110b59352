// Delivery status notifications after a processing run: a failure report for every
// recipient that failed for good, a success report where the sender asked for one, and
// the rules that keep reports from ever being reported on or answered in a loop.

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/config.h"
#include "core/event_log.h"
#include "core/pattern_match.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/delivery_report.h"
#include "delivery/spam_stage.h"
#include "delivery/dsn_fields.h"
#include "delivery/queue_writer.h"
#include "delivery/remote_claim.h"
#include "delivery/smtp_helper.h"
#include "mime/header_fields.h"
#include "platform/host_name.h"
#include "platform/time_format.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {
namespace {

// Blanks and angle brackets removed from configured or header addresses.
constexpr std::string_view kAddressTrim = " \t\r\n<>";
// Sender prefix of confirmation requests; the text between it and "@" names the held-message
// record.
constexpr std::string_view kConfirmPrefix = "avdconfirm.";

// Case-insensitive: any Content-Type containing multipart/report marks a delivery report.
bool IsReport(std::string_view header) {
  return FindIgnoreCase(HeaderValue(header, "Content-Type"), "multipart/report") != std::string::npos;
}

// A held-message record name as the confirmation requests carry it: the queue name and a
// counter, digits and dots only, so that a forged sender cannot name another file.
bool IsRecordName(std::string_view name) {
  // "1700.3" passes; ".1", "1..2" and anything with a letter or "/" fail.
  return !name.empty() && name.front() != '.' &&
         name.find_first_not_of("0123456789.") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

// A report is suppressed toward "noreport" addresses, and an auto-reply toward "noresponse"
// addresses.
bool CSmtpHelper::SuppressedRemote(const std::string& recipient) const {
  if (IsReport(header_) && MatchAnyPattern(config_.GetString("smtpsend/delivery/noreport"), recipient))
    return true;
  return FindIgnoreCase(HeaderValue(header_, "Auto-Submitted"), "auto-replied") != std::string::npos &&
         MatchAnyPattern(config_.GetString("smtpsend/delivery/noresponse"), recipient);
}

// Uses the configured greeting name, else the machine name.
std::string CSmtpHelper::ReportingMta() const { return host_.empty() ? platform::ComputerName() : host_; }

// Tried in order: the authenticated domain, "domains/default", the first recipient or the sender
// with a domain, then the first non-alias domain in the store. An empty result makes both report
// methods send nothing.
std::string CSmtpHelper::PostmasterDomain() const {
  if (!auth_domain_.empty()) return auth_domain_;
  std::string domain = Trim(config_.GetString("domains/default"), kAddressTrim);
  if (!domain.empty()) return domain;
  std::vector<std::string> addresses = SplitRecipientList(recipient_text_);
  addresses.push_back(sender_);
  for (const std::string& address : addresses)
    if (domain = DomainOfAddress(address); !domain.empty()) return domain;
  CDomainCollection domains(store_);
  for (int index = 0; index < domains.get_Count(); ++index) {
    const CDomain* item = domains.get_Item(index);
    if (item != nullptr && item->get_IsAlias() == 0) return item->get_Name();
  }
  return {};
}

void CSmtpHelper::WriteReport(const std::string& text) {
  std::string folder = Trim(config_.GetString("smtpsend/delivery/redirect_report"), " \t\r\n");
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // Empty means the program's report folder. A path not starting with "/" is taken relative to the
  // program folder.
  if (folder.empty()) {
    folder = root_.ProgramFolder() + "/report";
  } else if (folder.front() != '/') {
    folder = root_.ProgramFolder() + "/" + folder;
  }
  // An empty result from WriteQueueText means the file was not written; errno is logged with the
  // folder.
  if (WriteQueueText(folder, text).empty()) {
    log_.SystemError(static_cast<std::uint32_t>(errno), "report/forward creates file failed!");
    trace_.Error("report/forward creates file failed! " + folder);
  }
}

void CSmtpHelper::ForgetHeldMessage() {
  const std::size_t at = sender_.find('@');
  const std::string name =
      sender_.substr(kConfirmPrefix.size(), at == std::string::npos ? 0 : at - kConfirmPrefix.size());
  if (!IsRecordName(name)) return;
  // A spam stage, when present, handles the record. Otherwise the record file is removed directly,
  // and a missing file is not an error.
  if (ISpamStage* stage = root_.SpamStage()) return stage->ForgetHeld(name);
  const std::string record = root_.ProgramFolder() + "/pending/" + name + ".txt";
  if (std::remove(record.c_str()) == 0) trace_.Verbose("held-message record removed: " + record);
}

void CSmtpHelper::FailureReport() {
  // Mail from the null sender is never reported on, so reports cannot bounce back and forth.
  if (sender_.empty()) return;
  if (IsReport(header_)) {
    // A failed report is not reported. A failed confirmation request only releases its
    // held-message record.
    if (StartsWithIgnoreCase(sender_, kConfirmPrefix) && !failures_.empty()) ForgetHeldMessage();
    return;
  }
  const std::string wanted = Trim(HeaderValue(header_, "X-FMS-Delivery-Report"), " \t\r\n\",");
  // Any "no" in the field, in any case, turns off failure reports.
  if (FindIgnoreCase(wanted, "no") != std::string::npos) return;

  const std::string original_id = Trim(HeaderValue(header_, "Message-ID"));
  const std::string envelope_id = EnvelopeIdOf(header_);
  const std::string shown = ReportedHeader(header_);
  std::string copy_to = Trim(config_.GetString("smtpsend/delivery/ccreport"), kAddressTrim);
  const std::string list = Trim(HeaderValue(header_, "X-Originating-List"), kAddressTrim);
  std::string template_text;

  if (failures_.empty()) return;
  // Who gets the reports and who signs them is the same for every recipient.
  std::string target = sender_;
  // With remote reports disabled and a sender that is not a local account, the report goes to the
  // authenticated user, or nowhere.
  if (config_.GetInt("smtpsend/delivery/disableremotereport") > 0 && !CUser::Open(store_, sender_)) {
    if (auth_user_.empty()) return;
    target = auth_user_;
  }
  const std::string domain = PostmasterDomain();
  if (domain.empty()) return;
  // Failures of list mail go to the list account's "deliveryreport" address when it holds an "@".
  if (!list.empty()) {
    if (auto account = CUser::Open(store_, list)) {
      const std::string to = Trim(account->get_Config().Get("deliveryreport"), " \t\r\n<>@");
      if (to.find('@') != std::string::npos) target = to;
    }
  }

  for (const auto& [recipient, error] : failures_) {
    // Without NOTIFY the failure is reported. With NOTIFY it is reported only when FAILURE is
    // listed and NEVER is not.
    if (const std::optional<std::string> notify = NotifyOf(header_, recipient);
        notify &&
        (notify->find("NEVER") != std::string::npos || notify->find("FAILURE") == std::string::npos))
      continue;
    const FailureText failure = SplitFailureText(error);

    ReportEnvelope envelope;
    envelope.report_domain = domain;
    envelope.target = target;
    envelope.copy_to = copy_to;
    envelope.message_id = NewReportMessageId(domain);
    envelope.original_id = original_id;
    envelope.date = platform::MailDateNow();

    ReportFill fill;
    fill.rcpts = AngleAddress(recipient);
    fill.detail = fill.rcpts + "\r\n" + failure.reason + "\r\n\r\n";
    fill.report_detail = FailureStatusFields({recipient, failure.reason, failure.remote_mta}, envelope_id,
                                             original_id, ReportingMta());
    fill.original_header = shown;
    fill.original_everywhere = true;
    // The template is loaded once on the first report and reused; each failed recipient gets its
    // own report file.
    if (template_text.empty()) template_text = config_.GetFailureReport();
    WriteReport(ReportHeaderLines(envelope) + FillReportTemplate(template_text, fill));
  }
}

void CSmtpHelper::SuccessReport() {
  if (sender_.empty() || successes_.empty()) return;
  std::string automatic;
  // Any Auto-Submitted field at all, even "no", rules out success reports.
  if (GetHeader(header_, "Auto-Submitted", automatic)) return;
  const std::unique_ptr<CUser> account = CUser::Open(store_, sender_);
  // The account's "successreport" setting only decides for recipients without NOTIFY.
  const bool wants_all =
      account && FindIgnoreCase(account->get_Config().Get("successreport"), "yes") != std::string::npos;
  // No success report is made for a report, or when the sender was the only recipient.
  if (IsReport(header_) || (successes_.size() == 1 && EqualsIgnoreCase(successes_.front(), sender_))) return;
  if (config_.GetInt("smtpsend/delivery/disableremotereport") > 0 && !account) return;
  const std::string domain = PostmasterDomain();
  if (domain.empty()) return;

  const std::string original_id = Trim(HeaderValue(header_, "Message-ID"));
  const std::string envelope_id = EnvelopeIdOf(header_);
  const std::string shown = ReportedHeader(header_);
  std::string template_text;
  for (const std::string& recipient : successes_) {
    const std::optional<std::string> notify = NotifyOf(header_, recipient);
    const bool report =
        notify ? notify->find("NEVER") == std::string::npos && notify->find("SUCCESS") != std::string::npos
               : wants_all;
    if (!report) continue;

    ReportEnvelope envelope;
    envelope.report_domain = domain;
    envelope.target = sender_;
    // Unlike failure reports, the Message-ID uses the machine name and there is no copy address.
    envelope.message_id = NewReportMessageId(platform::ComputerName());
    envelope.original_id = original_id;
    envelope.date = platform::MailDateNow();

    ReportFill fill;
    fill.rcpts = recipient;
    fill.detail = AngleAddress(recipient) + "\r\n\r\n";
    fill.report_detail = SuccessStatusFields(recipient, envelope_id, original_id, ReportingMta());
    fill.original_header = shown;
    if (template_text.empty()) template_text = config_.GetSuccessReport();
    WriteReport(ReportHeaderLines(envelope) + FillReportTemplate(template_text, fill));
  }
}

}  // namespace fm
