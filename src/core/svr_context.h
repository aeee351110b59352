#pragma once
// The shared server context: the one object through which every service, worker and
// manager reaches shared state. The root creates it first; it owns the configuration and
// every shared manager, in the order they must be built and torn down.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/async_pool.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/filter_events.h"
#include "core/message_archive.h"
#include "core/service_events.h"
#include "core/traffic_recorder.h"
#include "platform/certificate_cache.h"

namespace fm {

class IServerActivity;
class CConnectionMonitor;
class CRemover;
class CMailStore;
class CSecurityManager;
class CTrafficManager;
class COutboundConnections;
class ISpamStage;

class CSvrContext {
 public:
  // Loads the configuration from `program_folder` and starts the log writer. The
  // environment variable FERRYMAIL_JOURNAL_FLUSH_MS shortens the journal flush interval
  // (for tests that restart the server).
  explicit CSvrContext(std::string program_folder);
  ~CSvrContext();

  CSvrContext(const CSvrContext&) = delete;
  CSvrContext& operator=(const CSvrContext&) = delete;

  CConfig& Config() { return *config_; }
  const CConfig& Config() const { return *config_; }
  CEventLog& EventLog() { return *event_log_; }
  CAsyncPool& AsyncPool() { return *async_pool_; }
  // TLS certificates of the listeners, loaded from PFX files and reloaded when they change.
  platform::CertificateCache& Certificates() { return certificates_; }

  // Managers of the subsystems built on this core. The root creates them in order and
  // hands them over here; the context destroys them in reverse order, before its own
  // members. Null until the root has created them.
  CConnectionMonitor* ConnectionMonitor() const { return connection_monitor_; }
  void SetConnectionMonitor(std::shared_ptr<CConnectionMonitor> monitor) {
    connection_monitor_ = monitor.get();
    owned_.push_back(std::move(monitor));
  }
  CRemover* Remover() const { return remover_; }
  void SetRemover(std::shared_ptr<CRemover> remover) {
    remover_ = remover.get();
    owned_.push_back(std::move(remover));
  }
  // The mailbox store (accounts, folders, the collection cache); `owner` keeps it and the
  // account store it is built on alive.
  CMailStore* MailStore() const { return mail_store_; }
  void SetMailStore(CMailStore* store, std::shared_ptr<void> owner) {
    mail_store_ = store;
    owned_.push_back(std::move(owner));
  }
  CSecurityManager* Security() const { return security_; }
  void SetSecurity(std::shared_ptr<CSecurityManager> security) {
    security_ = security.get();
    owned_.push_back(std::move(security));
  }
  // Submission traffic limits and their housekeeping thread.
  CTrafficManager* Traffic() const { return traffic_; }
  void SetTraffic(std::shared_ptr<CTrafficManager> traffic) {
    traffic_ = traffic.get();
    owned_.push_back(std::move(traffic));
  }
  // The traffic manager as the parts below it see it: where they count what a sender
  // sends (list copies). Counts nothing until the root sets it.
  ITrafficRecorder& TrafficRecorder() { return *traffic_recorder_; }
  void SetTrafficRecorder(ITrafficRecorder& recorder) { traffic_recorder_ = &recorder; }
  // Connections to remote mail servers kept for reuse by the delivery workers.
  COutboundConnections* OutboundConnections() const { return outbound_connections_; }
  void SetOutboundConnections(std::shared_ptr<COutboundConnections> connections) {
    outbound_connections_ = connections.get();
    owned_.push_back(std::move(connections));
  }
  // The spam manager; null until the anti-spam part of the server is set up.
  ISpamStage* SpamStage() const { return spam_stage_; }
  void SetSpamStage(std::shared_ptr<ISpamStage> stage) {
    spam_stage_ = stage.get();
    owned_.push_back(std::move(stage));
  }

  // Login and connection events for the SQL hooks; nothing listens until they are set up.
  IServiceEvents& Events() { return *events_; }
  void SetEvents(std::shared_ptr<IServiceEvents> events) {
    events_ = events.get();
    owned_.push_back(std::move(events));
  }
  // The message archive; nothing is archived until it is set up.
  IMessageArchive& Archive() { return *archive_; }
  void SetArchive(std::shared_ptr<IMessageArchive> archive) {
    archive_ = archive.get();
    owned_.push_back(std::move(archive));
  }
  // The administrator's filter agents (conf/filters.txt); none until the root loads them.
  IFilterEvents& FilterEvents() { return *filter_events_; }
  void SetFilterEvents(std::shared_ptr<IFilterEvents> agents) {
    filter_events_ = agents.get();
    owned_.push_back(std::move(agents));
  }

  // A manager the context keeps alive but no one looks up (it runs its own thread).
  void Own(std::shared_ptr<void> manager) { owned_.push_back(std::move(manager)); }
  const std::string& ProgramFolder() const { return config_->ProgramFolder(); }

  std::chrono::system_clock::time_point StartTime() const { return start_time_; }

  // The root object, for the parts that report on the whole server.
  IServerActivity* Root() const { return root_; }
  void SetRoot(IServerActivity* root) { root_ = root; }

 private:
  std::chrono::system_clock::time_point start_time_;
  platform::CertificateCache certificates_;
  std::unique_ptr<CConfig> config_;
  std::unique_ptr<CEventLog> event_log_;
  std::unique_ptr<CAsyncPool> async_pool_;
  IServerActivity* root_ = nullptr;
  CConnectionMonitor* connection_monitor_ = nullptr;
  CRemover* remover_ = nullptr;
  CMailStore* mail_store_ = nullptr;
  CSecurityManager* security_ = nullptr;
  CTrafficManager* traffic_ = nullptr;
  ITrafficRecorder no_traffic_recorder_;
  ITrafficRecorder* traffic_recorder_ = &no_traffic_recorder_;
  COutboundConnections* outbound_connections_ = nullptr;
  ISpamStage* spam_stage_ = nullptr;
  IServiceEvents no_events_;
  IServiceEvents* events_ = &no_events_;
  IMessageArchive no_archive_;
  IMessageArchive* archive_ = &no_archive_;
  IFilterEvents no_filter_agents_;
  IFilterEvents* filter_events_ = &no_filter_agents_;
  std::vector<std::shared_ptr<void>> owned_;  // destroyed newest first, see ~CSvrContext
};

}  // namespace fm
