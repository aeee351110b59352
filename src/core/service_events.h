#pragma once
// Events the services raise for the SQL event hooks: logins and finished connections.
// Until hooks are configured nothing listens, and raising an event costs a virtual call.
//
// Thread-safety: raised from every session thread at once; a listener guards itself.

#include <string_view>

namespace fm {

class IServiceEvents {
 public:
  virtual ~IServiceEvents() = default;
  // `service` is "smtp", "pop3", "imap4" or "web".
  virtual void LoginSucceeded(std::string_view /*user*/, std::string_view /*ip*/, std::string_view /*service*/) {}
  virtual void LoginFailed(std::string_view /*user*/, std::string_view /*ip*/, std::string_view /*service*/) {}
  virtual void ConnectionFinished(std::string_view /*ip*/, std::string_view /*user*/, long long /*bytes*/,
                                  std::string_view /*service*/) {}
};

}  // namespace fm
