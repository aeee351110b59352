// Footers: the sender's domain can have every message its users send end with a text and
// an HTML footer ("stextfooter", "shtmlfooter"), filled with the sender's name and contact
// details; a recipient's domain can add its own to what it receives ("inboundtextfooter",
// "inboundhtmlfooter"). The sender's footer goes into the queued message itself, once, and
// is marked so a retry from "delay" or a forwarded copy does not get it twice.

#include <fcntl.h>

#include "core/config.h"
#include "core/field_block.h"
#include "core/text_util.h"
#include "delivery/queue_writer.h"
#include "delivery/remote_claim.h"
#include "delivery/smtp_helper.h"
#include "mime/body_decoration.h"
#include "mime/header_fields.h"
#include "mime/stored_header.h"
#include "platform/file_util.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/mail.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm {
namespace {

constexpr std::string_view kFooterMark = "X-FMS-DOMAIN-FOOTER";

// Fills the "{$sig_...}" placeholders of a footer from the sending account.
void FillSignature(std::string& footer, CUser* account, std::string_view address, bool html) {
  if (footer.find("{$") == std::string::npos) return;
  std::string department, phone, first, last;
  if (account != nullptr) {
    const std::string preferences = account->get_Config().Get("preferences");
    department = FindFieldValue(preferences, "department").value_or("");
    phone = FindFieldValue(preferences, "phone").value_or("");
    first = account->get_FirstName();
    last = account->get_LastName();
  }
  const std::pair<const char*, std::string> fields[] = {
      {"{$sig_email}", std::string(address)}, {"{$sig_firstname}", first}, {"{$sig_lastname}", last},
      {"{$sig_department}", department},      {"{$sig_phone}", phone},
  };
  for (const auto& [placeholder, value] : fields) ReplaceAll(footer, placeholder, html ? EscapeHtml(value) : value);
}

}  // namespace

bool CSmtpHelper::AddDomainFooter() {
  if (delayed_ || !Trim(HeaderValue(header_, kFooterMark)).empty()) return true;
  if (FindIgnoreCase(HeaderValue(header_, "Content-Type"), "multipart/report") != std::string::npos) return true;
  const std::string address = auth_user_.empty() ? sender_ : auth_user_;
  CDomain* domain = Domain(DomainOfAddress(address));
  if (!domain) return true;
  CPersonalConfig& settings = domain->get_Config();
  BodyDecoration footer;
  footer.text_footer = settings.Get("stextfooter");
  footer.html_footer = settings.Get("shtmlfooter");
  if (Trim(footer.text_footer).empty() && Trim(footer.html_footer).empty()) return true;
  // "out_sig_only": only mail that leaves the server carries the footer.
  if (settings.Get("out_sig_only").starts_with('1')) {
    bool leaves = false;
    for (const std::string& recipient : SplitRecipientList(recipient_text_))
      if (Domain(DomainOfAddress(recipient)) == nullptr) leaves = true;
    if (!leaves) return true;
  }
  CUser* account = Account(address);
  FillSignature(footer.text_footer, account, address, false);
  FillSignature(footer.html_footer, account, address, true);

  std::string message;
  if (platform::ReadWholeFile(path_, message, kMaxReparsedMessage) != platform::ReadStatus::kOk) return true;
  if (!DecorateBody(message, footer)) return true;
  std::string header = message.substr(0, HeaderBlockSize(message));
  const std::string body = message.substr(header.size());
  SetQueueHeader(header, kFooterMark, "yes");
  if (!ReplaceQueueText(path_, header + body)) {
    trace_.Error("the footer could not be written");
    return true;  // the message goes out without it
  }
  file_.reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  header_ = header;
  body_offset_ = static_cast<long long>(header_.size());
  file_size_ = static_cast<long long>(header.size() + body.size());
  return static_cast<bool>(file_);
}

bool CSmtpHelper::InboundFooterCopy(const std::string& domain_name, std::string& copy) {
  CDomain* domain = Domain(domain_name);
  if (!domain) return false;
  BodyDecoration footer;
  footer.text_footer = domain->get_Config().Get("inboundtextfooter");
  footer.html_footer = domain->get_Config().Get("inboundhtmlfooter");
  if (Trim(footer.text_footer).empty() && Trim(footer.html_footer).empty()) return false;
  if (!ReadMessage()) return false;
  copy = message_;
  return DecorateBody(copy, footer);
}

}  // namespace fm
