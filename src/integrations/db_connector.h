#pragma once
// The SQL event hooks: for each kind of event the administrator keeps a list of statements
// with "{$dbvar_...}" placeholders; when the event happens its statements are filled and
// queued for the one background worker. Fire-and-forget: nothing is read back, a database
// error never reaches the caller, and a caller never waits for the database.
//
// Thread-safety: events are raised from any thread at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/service_events.h"
#include "integrations/db_statement.h"
#include "integrations/db_worker.h"

namespace fm {

class CConfig;
class CEventLog;

// Finds the account `address` and calls `use` with its record; does nothing when there is
// no such account.
using DbUserLookup =
    std::function<void(std::string_view address, const std::function<void(const UserEventRecord&)>& use)>;

class CDBConnector : public IServiceEvents {
 public:
  CDBConnector(const CConfig& config, CEventLog& log, DbUserLookup find_user = {},
               CDbWorker::Options options = {});

  void LoginSucceeded(std::string_view user, std::string_view ip, std::string_view service) override;
  void LoginFailed(std::string_view user, std::string_view ip, std::string_view service) override;
  void ConnectionFinished(std::string_view ip, std::string_view user, long long bytes,
                          std::string_view service) override;
  void DomainChanged(RecordChange change, const DomainEventRecord& domain, std::string_view old_name) override;
  void UserChanged(RecordChange change, const UserEventRecord& user, std::string_view old_name) override;
  bool WantsMessageEvent(MessageEventKind kind) const override;
  void MessageEvent(MessageEventKind kind, const MessageEventInfo& info) override;

  // Fills and queues the statements of the event whose keys are "dbconnector/<event>/enabled"
  // and "_dbconnector_<event>_sql". Does nothing when the switch is 0, the list is empty or
  // no connection string is set.
  void Raise(std::string_view event, const DbValueLookup& lookup);

  CDbWorker& Worker() { return *worker_; }

 private:
  void Login(std::string_view event, std::string_view user, std::string_view ip, std::string_view service);
  // The statements of `event` and whether MySQL mode is on; empty when the event is off.
  std::vector<std::string> Statements(std::string_view event, bool& mysql) const;

  const CConfig& config_;
  DbUserLookup find_user_;
  std::unique_ptr<CDbWorker> worker_;
};

}  // namespace fm
