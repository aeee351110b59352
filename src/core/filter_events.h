#pragma once
// The two events the services raise for the administrator's filter agents: a connection
// being admitted and a queued message being processed. The agents themselves are loaded
// by the root; until it sets them up nothing listens, and raising an event costs a
// virtual call.
//
// Thread-safety: raised from every accept thread and delivery worker at once; the agent
// list is built before the listeners start and only read afterwards.

#include <string>

namespace fm {

struct AdmissionInfo {
  std::string peer_ip;
  int peer_port = 0;
  int listen_port = 0;
  const char* service = "";
  bool implicit_tls = false;
};

struct MessageInfo {
  const std::string& queue_file;
  const std::string& sender;
  const std::string& recipients;
  const std::string& client_ip;
  const std::string& auth_user;
  bool delayed = false;
  long long size = 0;
};

class IFilterEvents {
 public:
  virtual ~IFilterEvents() = default;
  // True when an agent refuses the connection.
  virtual bool RefuseConnection(const AdmissionInfo& /*connection*/) { return false; }
  virtual void MessageProcessing(const MessageInfo& /*message*/) {}
};

}  // namespace fm
