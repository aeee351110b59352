/*
 * Converts between flag bits and their RFC 3501 names, picks the messages a sequence set names,
 * and turns command arguments back into texts. ChooseMessages reads the folder's UID list once and
 * filters it in place, keeping positions and UIDs side by side. Resolve later turns a slice of
 * that choice into index entries, so a caller can walk a large choice in batches.
 */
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
    // Names follow table order, not bit order, whatever order the bits were set in.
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

ChosenMessages ChooseMessages(CMailCollection& folder, const ImapSequenceSet& set, bool by_uid) {
  ChosenMessages chosen;
  chosen.uids = folder.get_Uids();
  const auto count = static_cast<std::uint32_t>(chosen.uids.size());
  // What "*" stands for: the last UID of the list, or the message count; zero on an empty folder.
  const std::uint32_t largest = by_uid ? (count > 0 ? chosen.uids.back() : 0) : count;
  std::size_t kept = 0;
  for (std::uint32_t position = 0; position < count; ++position) {
    if (!set.Contains(by_uid ? chosen.uids[position] : position + 1, largest)) continue;
    chosen.positions.push_back(position);
    // Kept never passes position, so compacting in place overwrites only tested entries: positions
    // 0 to 3 with 1 and 3 chosen give uids[0] = uids[1], uids[1] = uids[3], then a resize to 2.
    chosen.uids[kept++] = chosen.uids[position];
  }
  chosen.uids.resize(kept);
  chosen.uids.shrink_to_fit();
  return chosen;
}

void ChosenMessages::Resolve(CMailCollection& folder, std::size_t first, std::size_t count,
                             std::vector<std::optional<MailIndexEntry>>& out) const {
  const std::size_t end = std::min(positions.size(), first + count);
  // Clamping makes a start past the end an empty request: with 5 chosen, first 7 and count 3 give
  // end 5, first 5.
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
