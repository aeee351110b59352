#pragma once
// Identifiers that must not repeat (CRAM-MD5 challenges, Message-IDs of the server's own
// mail): the lower-case hex MD5 of a process-wide counter, the tick count, the thread, the
// process and a number of the caller's. They are not secrets: a challenge only has to be
// fresh, not unpredictable.

#include <string>

namespace fm {

std::string UniqueHexId(unsigned extra = 0);

}  // namespace fm
