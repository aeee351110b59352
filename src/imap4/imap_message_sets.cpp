#include "imap4/imap_message_sets.h"

#include <string_view>

#include "core/text_util.h"
#include "imap4/imap_sequence_set.h"
#include "imap4/imap_session.h"
#include "store/mail_collection.h"

namespace fm {
namespace {

struct NamedFlag {
  std::string_view name;
  int bit;
};
// In the order the replies list them.
constexpr NamedFlag kFlagNames[] = {{"\\Seen", kFlagSeen},
                                    {"\\Flagged", kFlagFlagged},
                                    {"\\Deleted", kFlagDeleted},
                                    {"\\Answered", kFlagAnswered},
                                    {"\\Draft", kFlagDraft}};

}  // namespace

std::string FlagList(int flags) {
  std::string list;
  for (const NamedFlag& flag : kFlagNames) {
    if ((flags & flag.bit) == 0) continue;
    if (!list.empty()) list += " ";
    list += flag.name;
  }
  return list;
}

int FlagBits(const std::vector<std::string>& names) {
  int bits = 0;
  for (const std::string& name : names)
    for (const NamedFlag& flag : kFlagNames)
      if (EqualsIgnoreCase(name, flag.name)) bits |= flag.bit;
  return bits;
}

std::vector<std::pair<std::uint32_t, MailIndexEntry>> ChosenMessages(CMailCollection& folder,
                                                                     const ImapSequenceSet& set,
                                                                     bool by_uid) {
  const int count = folder.get_Count(kUidOrder);
  MailIndexEntry entry;
  const std::uint32_t largest =
      by_uid ? (count > 0 && folder.get_Entry(count - 1, kUidOrder, entry) ? entry.uid : 0)
             : static_cast<std::uint32_t>(count);
  std::vector<std::pair<std::uint32_t, MailIndexEntry>> chosen;
  for (int index = 0; index < count && folder.get_Entry(index, kUidOrder, entry); ++index) {
    const auto sequence = static_cast<std::uint32_t>(index + 1);
    if (set.Contains(by_uid ? entry.uid : sequence, largest)) chosen.emplace_back(sequence, entry);
  }
  return chosen;
}

std::vector<std::string> ArgumentTexts(const ImapCommand& command, std::size_t from) {
  std::vector<std::string> texts;
  for (std::size_t index = from; index < command.arguments.size(); ++index) {
    const ImapArgument& argument = command.arguments[index];
    texts.push_back(argument.literal ? "\"" + argument.text + "\"" : argument.text);
  }
  return texts;
}

}  // namespace fm
