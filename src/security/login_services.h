#pragma once
// What a login check of any service (SMTP AUTH, POP3, IMAP4) works with: the settings, the
// accounts, the lockout, the journals and the login events.

namespace fm {

class CConfig;
class CEventLog;
class CSecurityManager;
class CStore;
class IServiceEvents;

struct LoginServices {
  const CConfig& config;
  CStore& store;
  CSecurityManager& security;
  CEventLog& log;
  IServiceEvents& events;
};

}  // namespace fm
