#pragma once
// The eighteen journals. The index is what writers pass and what "temp.log" stores; the
// name goes into daily file names; the header is the first line the remote-operation
// service shows. Indexes, names and headers are read by administration front ends, so
// they never change.

#include <cstddef>

namespace fm {

enum class JournalKind : int {
  enMessage = 0,
  enMessageSent = 1,
  enMessageRedirect = 2,
  enWebLogin = 3,
  enSmtpConnection = 4,
  enPop3Connection = 5,
  enAuthError = 6,
  enLocalDeliveryError = 7,
  enRemoteDeliveryError = 8,
  enSystemError = 9,
  enMessageLocal = 10,
  enSmtpCommands = 11,
  enRBLS = 12,
  enAntiSpam = 13,
  enPop3Commands = 14,
  enImap4Commands = 15,
  enIPBind = 16,
  enTopSender = 17,
};

inline constexpr int kJournalCount = 18;

// Name and header (ending in CR LF) of journal `index`; nullptr outside 0..17.
const char* JournalName(int index);
const char* JournalHeader(int index);

}  // namespace fm
