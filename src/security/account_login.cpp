/*
 * Runs the shared login checks in a fixed order and returns the first failing step, or kOk with
 * the opened account. The client address lockout is checked before the account is opened, and the
 * account lockout before the secret. Only a wrong secret records a failure. Every refusal is
 * journalled with the service's reason, and is reported to the login events only when the rules
 * ask.
 */
#include "security/account_login.h"

#include "core/event_log.h"
#include "core/service_events.h"
#include "security/security_manager.h"
#include "store/user.h"

namespace fm {

AccountLogin CheckAccountLogin(std::string_view name, std::string_view client_ip,
                               const std::function<bool(const CUser&)>& secret_matches,
                               const AccountLoginRules& rules, const LoginServices& services) {
  AccountLogin login;
  std::unique_ptr<CUser> user;
  if (name.find('+') != std::string_view::npos) {
    // Sub-addresses name a delivery target, never an account that can log in.
    login.step = LoginStep::kUserName;
  } else if (!services.security.IsAddressAllowed(name, client_ip)) {
    login.step = LoginStep::kAddressBlocked;
  } else if (!(user = CUser::Open(services.store, name))) {
    login.step = LoginStep::kUserName;
  } else if (user->get_IsAlias() != 0) {
    login.step = LoginStep::kAlias;
  } else if (!services.security.IsAccountAllowed(name, client_ip)) {
    login.step = LoginStep::kAccountLocked;
  } else if (!secret_matches(*user)) {
    login.step = LoginStep::kSecret;
    // Only a wrong secret counts toward the account lockout; unknown names, aliases and blocked
    // addresses do not.
    services.security.RecordAccountFailure(name, client_ip);
  } else {
    // A proven secret clears both lockouts even when the account then turns out to be disabled or
    // barred from the service.
    services.security.ClearAddress(name, client_ip);
    services.security.ClearAccount(name, client_ip);
    if (user->get_IsEnabled() == 0 || !user->IsDomainActive()) {
      login.step = LoginStep::kDisabled;
    } else if (user->get_Flags() & rules.no_access_flag) {
      login.step = LoginStep::kNoAccess;
    } else {
      user->UpdateLastLogon();
      if (rules.record_success) {
        services.log.WebLogin(rules.protocol, client_ip, name);
        services.events.LoginSucceeded(name, client_ip, rules.service);
      }
      login.step = LoginStep::kOk;
      login.user = std::move(user);
      return login;
    }
  }
  // Every refusal reaches this point; only the success path returned above.
  services.log.AuthError(rules.protocol, client_ip, name, rules.reason(login.step));
  if (rules.report_refusals) services.events.LoginFailed(name, client_ip, rules.service);
  return login;
}

}  // namespace fm
