#pragma once
// What FETCH, STORE and SEARCH share: the flag names of RFC 3501 as the store keeps them,
// the messages a set names, and the command arguments as texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "imap4/imap_command_reader.h"
#include "store/mail_index.h"

namespace fm {

class CMailCollection;
class ImapSequenceSet;

// The flag names of `flags` in the order replies list them: \Seen \Flagged \Deleted
// \Answered \Draft, separated by blanks.
std::string FlagList(int flags);
// The flag bits of the names (any case); unknown names add nothing.
int FlagBits(const std::vector<std::string>& names);

// The messages of `folder` a set names, as (sequence number, index entry) in UID order.
std::vector<std::pair<std::uint32_t, MailIndexEntry>> ChosenMessages(CMailCollection& folder,
                                                                     const ImapSequenceSet& set, bool by_uid);

// The arguments of `command` from `from` on as texts; a literal is quoted, so that the
// parsers read it back as one string.
std::vector<std::string> ArgumentTexts(const ImapCommand& command, std::size_t from);

}  // namespace fm
