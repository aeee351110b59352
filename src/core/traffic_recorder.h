#pragma once
// Where mail a sender hands over is counted against its traffic limits: every accepted
// recipient, and every copy a list makes of its message. The traffic manager does the
// counting; this default counts nothing, for a server set up without it.
//
// Thread-safety: called from every session and delivery worker at once.

#include <cstdint>
#include <string_view>

namespace fm {

class ITrafficRecorder {
 public:
  virtual ~ITrafficRecorder() = default;
  // One recipient of a message of `size` bytes that the client `ip` (as the authenticated
  // `auth_user`, "" when it did not log in) sent from `sender`.
  virtual void Record(std::string_view /*ip*/, std::string_view /*auth_user*/, std::string_view /*sender*/,
                      std::string_view /*recipient*/, std::uint64_t /*size*/) {}
};

}  // namespace fm
