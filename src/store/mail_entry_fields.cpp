/*
 * Builds the lower-cased sort texts an index entry keeps: DisplayName picks the name an address
 * field shows, and FillEntryText stores subject, sender and first recipient through SetIndexText,
 * which cuts each one to the field size.
 */
#include "store/mail_entry_fields.h"

#include "core/text_util.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"

namespace fm {
namespace {

constexpr std::string_view kNameTrim = " \t\"<>\r\n";

}  // namespace

std::string DisplayName(std::string_view address_field) {
  const std::size_t angle = address_field.rfind('<');
  if (angle != std::string_view::npos) {
    const std::string_view name = TrimView(address_field.substr(0, angle), kNameTrim);
    if (!name.empty()) return DecodeWords(name);
    std::string_view address = address_field.substr(angle + 1);
    return std::string(TrimView(address.substr(0, address.find('>')), kNameTrim));
  }
  return std::string(TrimView(address_field, kNameTrim));
}

void FillEntryText(MailIndexEntry& entry, std::string_view header) {
  SetIndexText(entry.subject, ToLowerAscii(DecodeWords(HeaderValue(header, "Subject"))));
  SetIndexText(entry.from, ToLowerAscii(DisplayName(HeaderValue(header, "From"))));
  const std::string to = HeaderValue(header, "To");
  // Only the first recipient counts, because the To value is cut at its first comma or semicolon.
  SetIndexText(entry.to, ToLowerAscii(DisplayName(std::string_view(to).substr(0, to.find_first_of(",;")))));
}

}  // namespace fm
