// Mailing lists read the subject of any message sent to them, member texts edited by
// people, and messages they decorate. Whatever the bytes: recognition ends, a subscriber
// is a clean address or nothing, removal takes only whole items, and decoration ends.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/list_decoration.h"
#include "delivery/mailing_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\x01');
  const std::string_view first = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  fm::RecognizeListCommand(first, "subscribe", "unsubscribe", false);
  fm::RecognizeListCommand(first, second, "leave", true);
  const std::string subscriber = fm::CommandSubscriber(first, second);
  if (subscriber.find_first_of(std::string_view(" \t\r\n,;\0", 7)) != std::string::npos) std::abort();

  std::string members(second);
  const bool was_member = fm::HasListMember(members, first);
  if (fm::RemoveListMember(members, first) != was_member) std::abort();
  if (was_member && fm::HasListMember(members, first)) std::abort();
  fm::IsPendingId(first);

  fm::ListSettings settings;
  settings.text_footer = std::string(second.substr(0, 200));
  settings.html_footer = settings.text_footer;
  settings.subject_keyword = "[{$list_addr}] ";
  std::string message(first);
  fm::DecorateForList(settings, "list@x.y", "m@x.y", true, message);
  return 0;
}
