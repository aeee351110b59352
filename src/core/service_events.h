#pragma once
// Events the services raise for the SQL event hooks: logins and finished connections,
// domains and accounts created, changed and deleted, and what happened to each message.
// Until hooks are configured nothing listens, and raising an event costs a virtual call.
//
// Thread-safety: raised from every session and delivery thread at once; a listener guards
// itself.

#include <cstdint>
#include <string_view>

namespace fm {

enum class RecordChange { kAdded, kDeleted, kChanged };

// A domain record as its events show it.
struct DomainEventRecord {
  std::string_view name;
  long long isenabled = 0, maxusers = 0, maxmessagesize = 0, maxmbxsize = 0, isalias = 0;
  std::uint32_t flags = 0;
  std::string_view option;
};

// An account record as its events show it. Passwords are not part of it: they never leave
// the server.
struct UserEventRecord {
  std::string_view domain, user, firstname, lastname;
  long long isenabled = 0, maxmessagesize = 0, maxmbxsize = 0, isalias = 0;
  std::uint32_t flags = 0;
};

enum class MessageEventKind {
  kAccepted,    // taken from the queue for processing, per recipient
  kStored,      // stored in a local mailbox
  kRelayed,     // handed to a remote server
  kLocalError,  // local delivery failed
  kRelayError,  // delivery to a remote server failed for good
};

struct MessageEventInfo {
  std::string_view path;    // the message file (the claimed queue file)
  std::string_view header;  // its header block
  std::string_view recipient;
  std::string_view outcome;  // the failure or the remote server's answer
  long long timespan = 0;    // seconds the relay took
  std::string_view host;     // the remote server
  std::string_view bind_ip;  // the local address used
};

class IServiceEvents {
 public:
  virtual ~IServiceEvents() = default;
  // `service` is "smtp", "pop3", "imap4" or "web".
  virtual void LoginSucceeded(std::string_view /*user*/, std::string_view /*ip*/, std::string_view /*service*/) {}
  virtual void LoginFailed(std::string_view /*user*/, std::string_view /*ip*/, std::string_view /*service*/) {}
  virtual void ConnectionFinished(std::string_view /*ip*/, std::string_view /*user*/, long long /*bytes*/,
                                  std::string_view /*service*/) {}
  // `old_name` is the name before a change (empty otherwise).
  virtual void DomainChanged(RecordChange /*change*/, const DomainEventRecord& /*domain*/,
                             std::string_view /*old_name*/) {}
  virtual void UserChanged(RecordChange /*change*/, const UserEventRecord& /*user*/, std::string_view /*old_name*/) {}
  // Whether anyone listens to `kind`: callers skip gathering the event's data otherwise.
  virtual bool WantsMessageEvent(MessageEventKind /*kind*/) const { return false; }
  virtual void MessageEvent(MessageEventKind /*kind*/, const MessageEventInfo& /*info*/) {}
};

}  // namespace fm
