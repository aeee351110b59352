#pragma once
// ferrymail-admin's side of the remote-operation protocol: a blocking client over the
// server's control socket (as the server's own user it is the administrator without a
// password) or over TCP with a login.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace fm::admin {

class RemoteSession {
 public:
  struct Answer {
    std::uint32_t status = 0;
    std::string fields;  // after the status
  };

  // The control socket of the server of `program_folder`; null when no server answers there.
  static std::unique_ptr<RemoteSession> ConnectLocal(const std::string& program_folder);
  // "HOST:PORT" (an IPv6 host in brackets). Throws CommandError when it cannot connect or
  // the peer does not greet as the service does.
  static std::unique_ptr<RemoteSession> ConnectTcp(const std::string& server);
  ~RemoteSession();

  // Logs in with code 3. Throws CommandError when refused.
  void Login(const std::string& account, const std::string& password);
  // Sends one request and waits for its reply. Throws CommandError on a broken connection
  // or a reply that does not answer the request.
  Answer Request(std::uint32_t code, std::string_view body);
  // Request, then the single text field of a successful reply; throws CommandError with
  // `what` and the status otherwise.
  std::string RequestText(std::uint32_t code, std::string_view body, const std::string& what);

 private:
  explicit RemoteSession(int fd);
  void ReadGreeting();
  std::string ReadExact(std::size_t count);

  int fd_;
  std::string challenge_;
};

// The meaning of a reply status, for messages.
std::string StatusText(std::uint32_t status);

}  // namespace fm::admin
