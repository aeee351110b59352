#pragma once
// The SQL event hooks: for each kind of event the administrator keeps a list of statements
// with "{$dbvar_...}" placeholders; when the event happens its statements are filled and
// queued for the one background worker. Fire-and-forget: nothing is read back, a database
// error never reaches the caller, and a caller never waits for the database.
//
// Thread-safety: events are raised from any thread at once.

#include <memory>
#include <string>
#include <string_view>

#include "core/service_events.h"
#include "integrations/db_statement.h"
#include "integrations/db_worker.h"

namespace fm {

class CConfig;
class CEventLog;

class CDBConnector : public IServiceEvents {
 public:
  CDBConnector(const CConfig& config, CEventLog& log, CDbWorker::Options options = {});

  void LoginSucceeded(std::string_view user, std::string_view ip, std::string_view service) override;
  void LoginFailed(std::string_view user, std::string_view ip, std::string_view service) override;
  void ConnectionFinished(std::string_view ip, std::string_view user, long long bytes,
                          std::string_view service) override;

  // Fills and queues the statements of the event whose keys are "dbconnector/<event>/enabled"
  // and "_dbconnector_<event>_sql". Does nothing when the switch is 0, the list is empty or
  // no connection string is set.
  void Raise(std::string_view event, const DbValueLookup& lookup);

  CDbWorker& Worker() { return *worker_; }

 private:
  void Login(std::string_view event, std::string_view user, std::string_view ip, std::string_view service);

  const CConfig& config_;
  std::unique_ptr<CDbWorker> worker_;
};

}  // namespace fm
