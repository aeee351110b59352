#pragma once
// The steps an account's login takes in every reading service (POP3, IMAP4, the web): the
// lockout of the address, the account, the lockout of the account, the secret, then the
// account's state, with the outcome recorded in the lockout, the journals and the login
// events. Each service supplies how a secret is checked and how it names each refusal.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "security/login_services.h"

namespace fm {

class CUser;

enum class LoginStep {
  kOk,
  kUserName,        // no such account, or a sub-address ("+")
  kAddressBlocked,  // the client address is locked out
  kAlias,           // aliases cannot log in
  kAccountLocked,   // the account is locked out for this address
  kSecret,          // wrong password or digest
  kDisabled,        // the account or its domain is disabled
  kNoAccess,        // the account may not use this service
};

struct AccountLoginRules {
  std::string_view protocol;                          // as the journals name it ("POP3")
  std::string_view service;                           // as the login events name it ("pop3")
  std::uint32_t no_access_flag;                       // the account flag that shuts the service
  std::function<std::string_view(LoginStep)> reason;  // the journal text of a refusal
  // Whether a refusal is reported to the login events too: the mailbox services report
  // only their successes, the web login both.
  bool report_refusals = false;
  // Whether a success is journalled and reported to the login events.
  bool record_success = true;
};

struct AccountLogin {
  LoginStep step = LoginStep::kUserName;
  std::unique_ptr<CUser> user;  // after kOk
};

// Checks the login of account `name` from `client_ip`. Never throws on any input.
AccountLogin CheckAccountLogin(std::string_view name, std::string_view client_ip,
                               const std::function<bool(const CUser&)>& secret_matches,
                               const AccountLoginRules& rules, const LoginServices& services);

}  // namespace fm
