#pragma once
// What a message's header looks like once it is stored in a mailbox: the envelope and
// routing fields the server added on the way in are taken out again (a "Bcc" never
// reaches a mailbox), a spam verdict shows in the subject, and a message without any date
// gets one, so every stored message can be dated and sorted.

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

// Length of the header block at the front of `message`, its empty line included: up to
// the first CR LF CR LF, else the first LF LF; the whole message when it has neither.
std::size_t HeaderBlockSize(std::string_view message);

struct StoreEdits {
  bool notspam = true;          // false: the subject gets "*SPAM* " in front
  bool trace_auth_user = false; // "smtpsend/delivery/traceauthuser"
};

// Edits a header block (as HeaderBlockSize cuts it) for storing.
void EditHeaderForStore(std::string& header, const StoreEdits& edits);

}  // namespace fm
