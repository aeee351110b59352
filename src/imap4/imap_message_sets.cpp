#include "imap4/imap_message_sets.h"

#include <algorithm>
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

void ForEachEntry(CMailCollection& folder, const std::function<bool(std::uint32_t, const MailIndexEntry&)>& visit) {
  constexpr std::size_t kPage = 512;
  std::vector<MailIndexEntry> page;
  for (std::size_t first = 0;; first += kPage) {
    const std::size_t got = folder.get_Entries(static_cast<int>(first), kPage, kUidOrder, page);
    for (std::size_t i = 0; i < got; ++i)
      if (!visit(static_cast<std::uint32_t>(first + i), page[i])) return;
    if (got < kPage) return;
  }
}

ChosenMessages ChooseMessages(CMailCollection& folder, const ImapSequenceSet& set, bool by_uid) {
  const int count = folder.get_Count(kUidOrder);
  MailIndexEntry entry;
  const std::uint32_t largest =
      by_uid ? (count > 0 && folder.get_Entry(count - 1, kUidOrder, entry) ? entry.uid : 0)
             : static_cast<std::uint32_t>(count);
  ChosenMessages chosen;
  ForEachEntry(folder, [&](std::uint32_t position, const MailIndexEntry& item) {
    if (set.Contains(by_uid ? item.uid : position + 1, largest)) {
      chosen.positions.push_back(position);
      chosen.uids.push_back(item.uid);
    }
    return true;
  });
  return chosen;
}

void ChosenMessages::Resolve(CMailCollection& folder, std::size_t first, std::size_t count,
                             std::vector<std::optional<MailIndexEntry>>& out) const {
  const std::size_t end = std::min(positions.size(), first + count);
  first = std::min(first, end);
  folder.get_UidEntries(std::vector<std::uint32_t>(positions.begin() + static_cast<std::ptrdiff_t>(first),
                                                   positions.begin() + static_cast<std::ptrdiff_t>(end)),
                        std::vector<std::uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(first),
                                                   uids.begin() + static_cast<std::ptrdiff_t>(end)),
                        out);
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
