// The decoration of distributed list messages.

#include "delivery/list_decoration.h"

#include "core/text_util.h"
#include "delivery/list_notices.h"
#include "delivery/queue_writer.h"
#include "store/account_names.h"
#include "mime/body_decoration.h"
#include "mime/header_fields.h"
#include "store/personal_config.h"
#include "mime/stored_header.h"
#include "store/user.h"

namespace fm {
namespace {

// Header field that marks a body already given the list texts. DecorateForList looks for it before
// touching the body, and adds it with the value "yes" only after DecorateBody succeeds, so a
// message passing a second list keeps the first list's texts alone.
constexpr std::string_view kFooterMark = "X-FMS-LIST-FOOTER";

// Matches any placeholder beginning "{$list" (so {$list}, {$list_user} and {$list_domain}) or
// "{$subscriber}"; Personalised uses it to tell whether a text differs per member.
bool NamesSomeone(std::string_view text) {
  return text.find("{$list") != std::string_view::npos || text.find("{$subscriber}") != std::string_view::npos;
}

// Sets "name: value" unless the field already holds `value`.
void ForceField(std::string& header, std::string_view name, std::string_view value) {
  // The test is a case-insensitive substring search of the current value, so a Reply-To already
  // holding the address inside angle brackets is left alone. Otherwise the field is replaced, or
  // added when ReplaceHeader reports failure.
  if (FindIgnoreCase(HeaderValue(header, name), value) != std::string::npos) return;
  if (!ReplaceHeader(header, name, value)) AddHeader(name, value, header);
}

void AddListFields(std::string& header, const ListSettings& settings, std::string_view list_address) {
  const std::string address(list_address);
  std::string id = address;
  for (char& c : id)
    if (c == '@') c = '.';
  // Existing list fields go first, so a message that carried them from elsewhere ends with one set
  // naming this list.
  RemoveHeaderIf(header, [](std::string_view name) {
    return EqualsIgnoreCase(name, "List-Id") || EqualsIgnoreCase(name, "List-Post") ||
           EqualsIgnoreCase(name, "List-Unsubscribe") || EqualsIgnoreCase(name, "List-Unsubscribe-Post");
  });
  AddHeader("List-Id", std::string("<") + id + ">", header);
  AddHeader("List-Post", std::string("<mailto:") + address + ">", header);
  const std::string key = Trim(settings.unsubscribe);
  if (!key.empty()) AddHeader("List-Unsubscribe", std::string("<mailto:") + address + "?subject=" + key + ">", header);
}

}  // namespace

ListSettings ListSettings::Of(CUser& list) {
  const CPersonalConfig& config = list.get_Config();
  ListSettings settings;
  settings.subscribe = config.Get("subscribe");
  settings.unsubscribe = config.Get("unsubscribe");
  settings.text_header = config.Get("textheader");
  settings.text_footer = config.Get("textfooter");
  settings.html_header = config.Get("htmlheader");
  settings.html_footer = config.Get("htmlfooter");
  // Only CR and LF are trimmed from the keyword, so a trailing space such as in "[news] " survives
  // and separates it from the subject. The other values below are trimmed fully, and "listheaders"
  // counts as on only when it starts with '1'.
  settings.subject_keyword = Trim(config.Get("subjectkeyword"), "\r\n");
  settings.force_reply_to = Trim(config.Get("forcereplyto"));
  settings.delivery_report = Trim(config.Get("deliveryreport"));
  settings.list_headers = config.Get("listheaders").starts_with('1');
  return settings;
}

bool ListSettings::Empty() const {
  // Body texts of only whitespace count as empty; the other strings are compared as stored.
  return Trim(text_header).empty() && Trim(text_footer).empty() && Trim(html_header).empty() &&
         Trim(html_footer).empty() && subject_keyword.empty() && force_reply_to.empty() && delivery_report.empty() &&
         !list_headers;
}

bool ListSettings::Personalised(bool replace_to) const {
  return replace_to || NamesSomeone(text_header) || NamesSomeone(text_footer) || NamesSomeone(html_header) ||
         NamesSomeone(html_footer) || NamesSomeone(subject_keyword) || NamesSomeone(force_reply_to);
}

void DecorateForList(const ListSettings& settings, std::string_view list_address, std::string_view member,
                     bool replace_to, std::string& message) {
  // The member is the subscriber of every placeholder; uidl stays empty here.
  ListFill fill{std::string(list_address), std::string(member), settings.subscribe, settings.unsubscribe, ""};
  std::string mark;
  if (!GetHeader(message, kFooterMark, mark)) {
    // HTML texts get escaped copies of every value, so an address written as "<a@b>" shows as text
    // instead of markup; plain texts get the raw values.
    ListFill html = fill;
    html.list = EscapeHtml(fill.list);
    html.subscriber = EscapeHtml(fill.subscriber);
    html.subscribe_key = EscapeHtml(fill.subscribe_key);
    html.unsubscribe_key = EscapeHtml(fill.unsubscribe_key);
    BodyDecoration texts{FillListText(settings.text_header, fill), FillListText(settings.text_footer, fill),
                         FillListText(settings.html_header, html), FillListText(settings.html_footer, html)};
    if (!Trim(texts.text_header).empty() || !Trim(texts.text_footer).empty() || !Trim(texts.html_header).empty() ||
        !Trim(texts.html_footer).empty()) {
      if (DecorateBody(message, texts)) AddHeader(kFooterMark, "yes", message);
    }
  }
  // Header edits work on a copy of the header block, measured after the mark may have been added,
  // and the copy replaces the block at the end, leaving the decorated body as it is.
  const std::size_t header_size = HeaderBlockSize(message);
  std::string header = message.substr(0, header_size);
  if (!settings.subject_keyword.empty()) {
    std::string keyword = settings.subject_keyword;
    ReplaceAll(keyword, "{$list_addr}", member);
    ReplaceAll(keyword, "{$subscriber}", member);
    std::string subject;
    if (!GetHeader(header, "Subject", subject)) {
      AddHeader("Subject", keyword, header);
    } else if (subject.find(keyword) == std::string::npos) {
      ReplaceHeader(header, "Subject", keyword + subject);
    }
  }
  if (!settings.force_reply_to.empty()) ForceField(header, "Reply-To", FillListText(settings.force_reply_to, fill));
  if (!settings.delivery_report.empty()) ForceField(header, "X-Sender", settings.delivery_report);
  // Only a personal copy with a member gets its To replaced; the shared copy (member "") keeps the
  // original To.
  if (replace_to && !member.empty()) {
    std::string to = "<";
    to.append(member).append(">");
    if (!ReplaceHeader(header, "To", to)) AddHeader("To", to, header);
  }
  if (settings.list_headers) AddListFields(header, settings, list_address);
  message.replace(0, header_size, header);
}

}  // namespace fm
