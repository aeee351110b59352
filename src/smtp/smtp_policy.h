#pragma once
// What the sender and recipient policy needs from the server and what it answers. The
// session builds a PolicyEnv from the objects the root hands it; the policy functions
// answer with a PolicyReply the session sends as it is.

#include <string>

#include "store/mail_store.h"
#include "store/store.h"

namespace fm {

class CConfig;
class ISmtpChecks;

struct PolicyEnv {
  CConfig& config;
  CMailStore& mail_store;
  ISmtpChecks& checks;
};

// The account store, for opening domains and accounts.
inline CStore& PolicyStore(const PolicyEnv& env) { return env.mail_store.Store(); }

struct PolicyReply {
  std::string text;           // the complete reply, "\r\n" included
  bool quit = false;          // close the connection once the reply is sent
  bool counts_error = false;  // add one to the session's error count
};

}  // namespace fm
