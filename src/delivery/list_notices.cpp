// The confirmation request and the added and removed notices of mailing lists.

#include "delivery/list_notices.h"

#include <atomic>
#include <ctime>
#include <optional>

#include "core/report_templates.h"
#include "core/text_util.h"
#include "platform/time_format.h"
#include "store/account_names.h"
#include "mime/header_fields.h"
#include "mime/stored_header.h"

namespace fm {
namespace {

// Prefix of placeholders naming a field of the original request, e.g. "{$header:Subject}".
constexpr std::string_view kHeaderToken = "header:";

// The Message-ID counter of list messages runs from 0 to 999 and wraps.
std::atomic<unsigned> message_counter{0};

std::string NewListMessageId(std::string_view domain) {
  const unsigned counter = message_counter.fetch_add(1) % 1000;
  return std::string("<") + std::to_string(std::time(nullptr)) + "." + std::to_string(counter) + ".list@" + std::string(domain) +
         ">";
}

// A header value as one line, so that it cannot add lines where it is put.
std::string Unfolded(std::string value) {
  // CR, LF and tab each become a space.
  for (char& c : value)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return value;
}

std::string UserOf(std::string_view address) {
  // The part before the last '@'; an address without '@' is returned whole.
  const std::size_t at = address.rfind('@');
  return std::string(at == std::string_view::npos ? address : address.substr(0, at));
}

// One pass over `text`; `original` (may be null) supplies "{$origninal_message}" and the
// "{$header:name}" values.
std::string Fill(std::string_view text, const ListFill& fill, const std::string* original) {
  return FillTemplateFields(text, [&](std::string_view name) -> std::optional<std::string> {
    if (name == "subscriber") return fill.subscriber;
    if (name == "list") return fill.list;
    if (name == "list_user") return UserOf(fill.list);
    if (name == "list_domain") return DomainOfAddress(fill.list);
    if (name == "subscribekey") return fill.subscribe_key;
    if (name == "unsubscribekey") return fill.unsubscribe_key;
    if (name == "uidl") return fill.uidl;
    // The two original-message placeholders are answered only when `original` is given, so
    // FillListText and ListNotice leave them to FillTemplateFields' handling of an unknown name.
    if (original != nullptr && name == "origninal_message") return *original;
    if (original != nullptr && name.starts_with(kHeaderToken))
      return Unfolded(HeaderValue(*original, name.substr(kHeaderToken.size())));
    return std::nullopt;
  });
}

std::string FirstLine(std::string_view value) {
  // Text up to the first CR or LF, trimmed.
  return Trim(value.substr(0, value.find_first_of("\r\n")));
}

std::string ReceivedLine(std::string_view host, const std::string& date) {
  return std::string("Received: from SMTP32-REPORT[127.0.0.1] by ") + std::string(host) + "[127.0.0.1]\r\n  (DAVAZ32); " + date +
         "\r\n";
}

}  // namespace

std::string FillListText(std::string_view text, const ListFill& fill) { return Fill(text, fill, nullptr); }

std::string ListNotice(std::string_view template_text, const ListFill& fill) {
  const std::string domain = DomainOfAddress(fill.list);
  const std::string date = platform::MailDateNow();
  std::string out = ReceivedLine(domain, date);
  out += std::string("X-Originating-Sender: ") + fill.list + "\r\n";
  out += std::string("Message-ID: ") + NewListMessageId(domain) + "\r\n";
  const std::string body = Fill(template_text, fill, nullptr);
  std::string value;
  // A template may start with its own header lines; when its filled text carries a From, no second
  // From is written.
  if (!GetHeader(body, "From", value)) out += std::string("From: <") + fill.list + ">\r\n";
  // The null sender in X-Sender is what keeps bounces of the notice away from the list.
  out += "X-Sender: <>\r\n";
  out += std::string("X-FMS-Auth-User: system@") + domain + "\r\n";
  out += std::string("To: <") + fill.subscriber + ">\r\n";
  out += std::string("X-Rcpt-To: <") + fill.subscriber + ">\r\n";
  out += std::string("Date: ") + date + "\r\n";
  return out + body;
}

std::string ConfirmationRequest(std::string_view template_text, const ListFill& fill, std::string_view original) {
  const std::string domain = DomainOfAddress(fill.list);
  const std::string confirm = std::string("lstconfirm.") + fill.uidl + "@" + domain;
  // The quoted copy leaves out what only this server needs to know.
  std::string quoted(original);
  // The header block is cut out, two server-internal fields removed, and the cleaned block written
  // back; the size in the replace call is taken before the replace, so it still measures the
  // original block.
  std::string quoted_header = quoted.substr(0, HeaderBlockSize(quoted));
  RemoveHeader("X-FMS-Auth-User", quoted_header, true);
  RemoveHeader("X-FMS-Delivery-Host", quoted_header, true);
  quoted.replace(0, HeaderBlockSize(quoted), quoted_header);

  const std::string date = platform::MailDateNow();
  std::string out = ReceivedLine(domain, date);
  out += std::string("X-Originating-Sender: ") + confirm + "\r\n";
  out += std::string("Message-ID: ") + NewListMessageId(domain) + "\r\n";
  // Only the first line of the request's Message-ID, trimmed, is used, and In-Reply-To and
  // References appear only when it is non-empty.
  const std::string original_id = FirstLine(HeaderValue(quoted_header, "Message-ID"));
  if (!original_id.empty()) {
    out += std::string("In-Reply-To: ") + original_id + "\r\n";
    out += std::string("References: ") + original_id + "\r\n";
  }
  // Passing the cleaned copy lets the template quote the request and its fields.
  const std::string body = Fill(template_text, fill, &quoted);
  std::string value;
  // A template From keeps its sender line, while Reply-To still sends answers to the confirm
  // address; without one the confirm address is the From.
  if (GetHeader(body, "From", value)) {
    out += std::string("Reply-To: <") + confirm + ">\r\n";
  } else {
    out += std::string("From: \"Subscribe Confirm\" <") + confirm + ">\r\n";
  }
  out += std::string("X-Sender: <") + confirm + ">\r\n";
  out += std::string("To: <") + fill.subscriber + ">\r\n";
  out += std::string("X-Rcpt-To: <") + fill.subscriber + ">\r\n";
  out += std::string("Date: ") + date + "\r\n";
  return out + body;
}

}  // namespace fm
