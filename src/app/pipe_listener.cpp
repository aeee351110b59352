/*
 * Builds and runs the server's root object. The constructor fills the shared CSvrContext step by
 * step: remover, connection monitor, working folders, startup repair, statistics, the account and
 * mailbox stores, the event connector, archive, security, outbound connections, traffic, filter
 * agents, spam stage and remote operation. It ends with one listener per slot. Start recovers the
 * queue folders, opens the control socket, loads filters and then starts the enabled listeners,
 * the queue picker and the list sweep. The destructor takes these down again before the context
 * itself is destroyed.
 */
#include "app/pipe_listener.h"

#include "admin/account_events.h"
#include "admin/rocd_service.h"
#include "core/program_folders.h"
#include "core/startup_repair.h"
#include "delivery/message_processing.h"
#include "delivery/outbound_connections.h"
#include "delivery/spam_stage.h"
#include "integrations/archive.h"
#include "integrations/db_connector.h"
#include "net/connection_monitor.h"
#include "net/session_factory.h"
#include "security/security_manager.h"
#include "security/traffic_manager.h"
#include "store/domain.h"
#include "store/mail_store.h"
#include "store/remover.h"
#include "store/storage_statistics.h"
#include "store/store.h"
#include "store/user.h"

namespace fm {

namespace {

// The control socket is a file in the program folder's "lock" directory, named from
// kControlPipeGuid with a ".sock" suffix.
std::string ControlSocketPath(const std::string& program_folder) {
  return program_folder + "/lock/" + kControlPipeGuid + ".sock";
}

struct ListenerSlot {
  const char* service;
  bool implicit_tls;
};
// Entry i describes listeners_[i] and Listener(i), so this table and the header's slot list must
// keep the same order. The array is sized by kListenerCount, so a new slot needs an entry here.
constexpr ListenerSlot kListenerSlots[CPipeListener::kListenerCount] = {
    {"smtpd", false}, {"smtpd", true}, {"pop3d", false}, {"pop3d", true},
    {"imap4d", false}, {"imap4d", true}, {"rocd", false}};

// The account store and the mailbox store built on it, kept alive together.
struct MailStoreHolder {
  // store is declared before mail, so it is built first and mail is constructed from an already
  // built store. Swapping the two fields would hand mail an unbuilt store.
  MailStoreHolder(CConfig& config, CEventLog& log, CRemover* remover)
      : store(CStore::FromConfig(config, &log)), mail(store, config, remover) {}
  CStore store;
  CMailStore mail;
};

}  // namespace

// control_pipe_ is declared after context_, so the context's event log already exists when the
// pipe is constructed with it.
CPipeListener::CPipeListener(std::string program_folder)
    : context_(std::make_unique<CSvrContext>(program_folder)),
      control_pipe_(ControlSocketPath(program_folder), &context_->EventLog()) {
  context_->SetRoot(this);
  // The remover is set here because MailStoreHolder below takes context_->Remover().
  context_->SetRemover(std::make_shared<CRemover>(program_folder, context_->Config().GetDataFolder()));
  context_->SetConnectionMonitor(std::make_shared<CConnectionMonitor>(context_->Config(), context_->EventLog()));
  CreateProgramFolders(context_->Config());
  FinishPendingMessageDeletions(program_folder);
  CheckNetworkStorage(context_->Config(), context_->EventLog());
  // The storage statistics get their own CStore from the configuration, and the context keeps the
  // object alive.
  context_->Own(std::make_shared<CStorageStatistics>(CStore::FromConfig(context_->Config(), &context_->EventLog())));
  auto stores = std::make_shared<MailStoreHolder>(context_->Config(), context_->EventLog(), context_->Remover());
  // Passing the holder as owner keeps stores->store and stores->mail alive for as long as the
  // context holds it. The raw pointers captured below depend on that.
  context_->SetMailStore(&stores->mail, stores);
  CDbWorker::Options event_options;
  event_options.yield_to_busy_machine = true;
  context_->SetEvents(std::make_shared<CDBConnector>(
      context_->Config(), context_->EventLog(),
      [store = &stores->store](std::string_view address, const std::function<void(const UserEventRecord&)>& use) {
        // An address with no account calls nothing, so `use` runs at most once.
        if (auto user = CUser::Open(*store, address)) use(UserEventRecordOf(*user));
      },
      event_options));
  ArchiveOptions archive_options;
  archive_options.yield_to_busy_machine = true;
  context_->SetArchive(std::make_shared<CArchive>(
      context_->Config(), context_->EventLog(),
      [store = &stores->store](const std::string& domain) { return CDomain::Open(*store, domain) != nullptr; },
      archive_options));
  context_->SetSecurity(std::make_shared<CSecurityManager>(context_->Config()));
  context_->SetOutboundConnections(std::make_shared<COutboundConnections>());
  auto traffic =
      std::make_shared<CTrafficManager>(context_->Config(), context_->EventLog(), context_->MailStore(), program_folder);
  // The recorder is registered by reference before the pointer is moved into the context. The
  // object itself does not move, so the reference stays valid.
  context_->SetTrafficRecorder(*traffic);
  context_->SetTraffic(std::move(traffic));
  auto agents = std::make_shared<CFilterAgents>(*context_);
  // The raw pointer is taken before the move, because `agents` is empty afterwards. Start uses
  // this pointer to load the filter list.
  filter_agents_ = agents.get();
  context_->SetFilterEvents(std::move(agents));
  StartSpamStage(*context_);
  // The remote operation is tied to the control pipe. The destructor releases it only after the
  // pipe has stopped.
  remote_operation_ = StartRemoteOperation(*context_, control_pipe_);
  for (std::size_t slot = 0; slot < kListenerCount; ++slot)
    listeners_[slot] =
        std::make_unique<CIoListener>(*context_, kListenerSlots[slot].service, kListenerSlots[slot].implicit_tls);
}

// The control pipe stops first, so no new admin request arrives while the sweep, picker and
// listeners are torn down. The remote operation is released last, after its clients have reported
// their end. The members are then destroyed in reverse declaration order, control_pipe_ before
// context_.
CPipeListener::~CPipeListener() {
  control_pipe_.Stop();
  list_sweep_.reset();
  picker_.reset();
  for (auto& listener : listeners_) listener.reset();
  remote_operation_.reset();
}

// Every slot has a listener object, but only services whose "<service>/enabled" value is above
// zero and that have a session factory are started.
void CPipeListener::StartListeners() {
  for (auto& listener : listeners_) {
    const std::string& service = listener->Service();
    if (context_->Config().GetInt(service + "/enabled") <= 0) continue;
    // A service whose sessions are not built into this server has nothing to serve.
    if (!FindSessionFactory(service)) continue;
    listener->Start();
  }
}

int CPipeListener::Start() {
  // A pipe that is not stopped means Start already ran, so it returns 0 without repeating
  // anything.
  if (!control_pipe_.IsStopped()) return 0;
  const CConfig& config = context_->Config();
  // Queue folders are repaired before the control socket opens and before the picker scans them.
  RecoverQueueFolders(config.ProgramFolder(), ExtraQueueFolders(config));
  if (!control_pipe_.Start()) return 0;
  filter_agents_->LoadFilterList();
  StartListeners();
  picker_ = std::make_unique<CFilePicker>(*context_, ProcessPickedMessage, context_->Traffic()->DeliveryLimits());
  // A picker that fails to start is only logged. Start still returns 1 with the listeners running.
  if (!picker_->Start()) context_->EventLog().ReportError("failed to start the queue scanners");
  list_sweep_ = std::make_unique<CListPendingSweep>(*context_);
  return 1;
}

// A stopped server counts as idle. Otherwise it is idle only with no monitored connections and no
// control clients.
bool CPipeListener::IsIdle() const {
  if (control_pipe_.IsStopped()) return true;
  if (context_->ConnectionMonitor()->Count() > 0) return false;
  return control_pipe_.ClientCount() == 0;
}

}  // namespace fm
