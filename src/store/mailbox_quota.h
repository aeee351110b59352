#pragma once
// The mailbox size limit of an account and the notice its owner gets when a message is
// turned away for it; both the recipient check at reception and local delivery apply them.

#include <cstdint>
#include <string_view>

namespace fm {

class CConfig;
class CDomain;
class CMBXCollection;
class CUser;

// The account limit in kilobytes, capped by a non-zero domain limit; 0 means no limit.
std::uint32_t QuotaLimitKb(const CUser& user, const CDomain& domain);

// Puts the quota notice (the configured template with `detail` for "{$detail}") on top of
// the Inbox of `mailboxes`, addressed to `address`; nothing when the newest Inbox message
// already is one, since one notice is enough however many messages are turned away.
void WriteQuotaNotice(CMBXCollection& mailboxes, CConfig& config, std::string_view address, std::string_view detail);

}  // namespace fm
