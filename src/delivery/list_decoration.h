#pragma once
// What a mailing list adds to the messages it distributes: header and footer texts in the
// body, a subject keyword, a forced Reply-To, the address delivery reports go to, the
// member's own To in personalised copies and, when the list asks for them, the RFC 2369
// and RFC 8058 list fields. Pure text editing; the copies are written by the alias
// expansion of message processing.

#include <string>
#include <string_view>

namespace fm {

class CUser;

struct ListSettings {
  std::string subscribe;
  std::string unsubscribe;
  std::string text_header;
  std::string text_footer;
  std::string html_header;
  std::string html_footer;
  std::string subject_keyword;
  std::string force_reply_to;
  std::string delivery_report;
  // "listheaders" (ours, default off): List-Id, List-Post and List-Unsubscribe fields.
  bool list_headers = false;

  // The settings of the list account `list`.
  static ListSettings Of(CUser& list);
  // Whether anything is to be done to a distributed message.
  bool Empty() const;
  // Whether every member needs a copy of their own: with "listd/replaceto" > 0
  // (`replace_to`), or when a text names the member or the list.
  bool Personalised(bool replace_to) const;
};

// Decorates `message` (a whole queued message, CR LF line ends) for `member` of the list
// `list_address`; `member` is "" for the copy all members share. The body texts go in
// only once however many lists a message passes (the "X-FMS-LIST-FOOTER" mark); a message
// whose body cannot take them keeps its body. With `replace_to` the To field becomes the
// member's.
void DecorateForList(const ListSettings& settings, std::string_view list_address, std::string_view member,
                     bool replace_to, std::string& message);

}  // namespace fm
