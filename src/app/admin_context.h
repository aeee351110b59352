#pragma once
// What every ferrymail-admin command works with: the program folder, its configuration
// (read without rewriting it, since a server may be running and saving it), the mail
// store and the SQL event hooks, plus the streams the command talks through.

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/admin_remote.h"
#include "core/config.h"
#include "core/event_log.h"
#include "integrations/db_connector.h"
#include "store/store.h"

namespace fm::admin {

class AdminContext {
 public:
  AdminContext(std::string program_folder, std::istream& input, std::ostream& output, std::ostream& errors)
      : program_folder_(std::move(program_folder)), in(input), out(output), err(errors) {}

  const std::string& ProgramFolder() const { return program_folder_; }
  const CConfig& Config() {
    if (!config_) config_ = std::make_unique<CConfig>(program_folder_, CConfig::LoadMode::kLoadOnly);
    return *config_;
  }
  CStore& Store() {
    if (!store_) store_.emplace(CStore::FromConfig(Config()));
    return *store_;
  }

  // Where a running server is reached: "HOST:PORT" over TCP with a login as `user`
  // (password from $FERRYMAIL_ADMIN_PASSWORD, else the first line of the input), or ""
  // for the control socket of the program folder.
  void SetServer(std::string server, std::string user) {
    server_ = std::move(server);
    user_ = std::move(user);
  }
  bool HasServerOption() const { return !server_.empty(); }
  // The connection to the running server, made on first use; null when no server runs
  // on this program folder (never null with --server: failing to reach it throws).
  RemoteSession* Remote();
  // Remote(), or CommandError when there is no running server.
  RemoteSession& RequireRemote();

  // The domain and account events of the commands that change them, raised as the server
  // raises them for the same change; started on first use.
  IServiceEvents& Events();
  // Waits until the events raised have reached the database (at most 15 s); the number
  // still waiting, 0 when all arrived or none were raised.
  std::size_t FlushEvents();

 private:
  std::string program_folder_;
  std::string server_;
  std::string user_;
  std::unique_ptr<RemoteSession> remote_;
  bool remote_tried_ = false;
  std::unique_ptr<CConfig> config_;
  std::optional<CStore> store_;
  std::unique_ptr<CEventLog> log_;
  std::unique_ptr<CDBConnector> events_;

 public:
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// A command failed for a reason the operator must see (unknown domain, weak password...):
// printed as "ferrymail-admin: <message>", exit status 1.
struct CommandError {
  std::string message;
};

}  // namespace fm::admin
