/*
 * Loads the filter agents named by the parsed lines of conf/filters.txt and passes connection and
 * message events to them. LoadFilterList reads and parses the file. It loads each usable line
 * either directly, as a native library exporting GetFilterVersion and SvrFilterProc, or through
 * the shared host library, and files each Agent under the events its mask selects. agents_ owns
 * the Agents, while connection_agents_ and message_agents_ hold raw pointers into it, so they must
 * be emptied whenever agents_ is. RefuseConnection and MessageProcessing fill an event record on
 * the stack and hand it to Raise, which calls the agents in load order.
 */
#include "integrations/filter_agents.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/event_log.h"
#include "core/svr_context.h"
#include "integrations/filter_list.h"
#include "integrations/server_callbacks.h"

namespace fm {
namespace {

// The host library of hosted agents, in the program folder. It keeps its historical file
// name although it is a shared object.
constexpr const char* kHostLibrary = "Siftworker.dll";

// A file that cannot be opened yields an empty string, which parses to no lines, so a missing
// filters.txt loads no agents.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DlError() {
  // dlerror gives null when no error was recorded since its last call, hence the fallback text.
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}

template <typename Function>
Function Symbol(void* handle, const char* name) {
  // Null when the library exports no `name`; every caller checks the result before using it.
  return reinterpret_cast<Function>(dlsym(handle, name));
}

}  // namespace

// Each Agent holds its own dlopen reference; a library is unmapped only when its last reference is
// closed.
CFilterAgents::Agent::~Agent() {
  if (handle != nullptr) dlclose(handle);
}

CFilterAgents::CFilterAgents(CSvrContext& context) : context_(context) {}

CFilterAgents::~CFilterAgents() {
  // The libraries are released first; after the reset, the shared callback table answers empty and
  // counts 0.
  agents_.clear();
  ServerCallbacks(nullptr);
}

void CFilterAgents::Refuse(const FilterLine& line, const std::string& reason) {
  context_.EventLog().SystemError(0, "filter agent \"" + line.name + "\" (filters.txt line " +
                                         std::to_string(line.number) + ") not loaded: " + reason);
}

void CFilterAgents::LoadFilterList() {
  // The pointer lists are cleared before agents_ so they never point at destroyed Agents;
  // ServerCallbacks also sets the process-wide context the agents' callbacks use.
  connection_agents_.clear();
  message_agents_.clear();
  agents_.clear();
  callbacks_ = ServerCallbacks(&context_);
  const std::string text = ReadFile(context_.ProgramFolder() + "/conf/filters.txt");
  // A line with a parse error is reported and skipped; a loaded agent is filed under each event
  // its mask names, possibly both.
  for (const FilterLine& line : ParseFilterList(text)) {
    if (!line.error.empty()) {
      Refuse(line, line.error);
      continue;
    }
    std::unique_ptr<Agent> agent = line.hosted ? LoadHosted(line) : LoadNative(line);
    if (!agent) continue;
    if ((agent->event_mask & FM_EVENT_CONNECTION) != 0) connection_agents_.push_back(agent.get());
    if ((agent->event_mask & FM_EVENT_MESSAGE) != 0) message_agents_.push_back(agent.get());
    context_.EventLog().ReportInfo("filter agent \"%s\" loaded from %s, events 0x%x", agent->name.c_str(),
                                   agent->library.c_str(), agent->event_mask);
    agents_.push_back(std::move(agent));
  }
}

std::unique_ptr<CFilterAgents::Agent> CFilterAgents::LoadNative(const FilterLine& line) {
  auto agent = std::make_unique<Agent>();
  agent->name = line.name;
  // A relative path is taken from the program folder, as every relative path of the
  // server is, never from the system's library search path.
  agent->library = line.library.front() == '/' ? line.library : context_.ProgramFolder() + "/" + line.library;
  // line.library is never empty here because ParseLine refuses an empty path, so front() above is
  // valid. RTLD_NOW resolves every symbol at load, so unresolved references fail here, not at the
  // first call.
  agent->handle = dlopen(agent->library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (agent->handle == nullptr) {
    Refuse(line, "can't load " + agent->library + ": " + DlError());
    return nullptr;
  }
  agent->get_version = Symbol<fm_get_filter_version_fn>(agent->handle, "GetFilterVersion");
  agent->proc = Symbol<fm_svr_filter_proc_fn>(agent->handle, "SvrFilterProc");
  if (agent->get_version == nullptr || agent->proc == nullptr) {
    Refuse(line, agent->library + " exports no GetFilterVersion or no SvrFilterProc");
    return nullptr;
  }
  // GetFilterVersion writes the wanted events into event_mask; 0 declines, and any other value
  // must equal the interface version this server was built with.
  const int version = agent->get_version(&agent->event_mask);
  if (version == 0) {
    Refuse(line, "GetFilterVersion declined (returned 0)");
    return nullptr;
  }
  if (version != FM_FILTER_API_VERSION) {
    Refuse(line, "built for filter interface version " + std::to_string(version) + ", this server speaks " +
                     std::to_string(FM_FILTER_API_VERSION));
    return nullptr;
  }
  return agent;
}

std::unique_ptr<CFilterAgents::Agent> CFilterAgents::LoadHosted(const FilterLine& line) {
  auto agent = std::make_unique<Agent>();
  agent->name = line.name;
  agent->library = line.library;
  agent->parameter = line.parameter;
  agent->hosted = true;
  // Every hosted line opens the same host library; dlopen returns the loaded copy with its
  // reference count raised, so each Agent closes its own handle.
  const std::string host = context_.ProgramFolder() + "/" + kHostLibrary;
  agent->handle = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (agent->handle == nullptr) {
    Refuse(line, "can't load the agent host " + host + ": " + DlError());
    return nullptr;
  }
  auto ensure_init = Symbol<fm_dll_ensure_init_fn>(agent->handle, "DllEnsureInit");
  if (ensure_init != nullptr) ensure_init();
  agent->init = Symbol<fm_init_filter_dll_fn>(agent->handle, "InitFilterDll");
  agent->invoke = Symbol<fm_invoke_filter_dll_fn>(agent->handle, "InvokeFilterDll");
  if (agent->init == nullptr || agent->invoke == nullptr) {
    Refuse(line, host + " exports no InitFilterDll or no InvokeFilterDll");
    return nullptr;
  }
  // The record points into the Agent's own strings. An Agent cannot be copied or moved, and these
  // strings are not changed afterwards, so the pointers stay valid for its life.
  agent->hosted_record = {sizeof(fm_hosted_agent), agent->name.c_str(), agent->library.c_str(),
                          agent->parameter.c_str(), nullptr};
  // InitFilterDll runs only when the line's mask has FM_HOSTED_INIT. Whatever it writes to
  // event_mask is replaced next by the events derived from the line's mask; for example, mask 0x22
  // gives 8 | 16 = 24.
  if ((line.hosted_mask & FM_HOSTED_INIT) != 0 &&
      agent->init(&agent->hosted_record, agent->parameter.c_str(), &agent->event_mask) == 0) {
    Refuse(line, "InitFilterDll declined (returned 0)");
    return nullptr;
  }
  agent->event_mask = HostedEventMask(line.hosted_mask);
  return agent;
}

int CFilterAgents::Raise(const std::vector<Agent*>& agents, std::uint32_t event, void* record, char*& reply) {
  for (Agent* agent : agents) {
    // `reply` is the caller's record field, reset before each agent so an earlier text is not
    // reported twice. A text is journaled, then released with std::free, which matches AllocText's
    // calloc.
    reply = nullptr;
    const int verdict = agent->Call(event, record);
    if (reply != nullptr) {
      context_.EventLog().SystemError(0, "filter agent " + agent->name + ": " + reply);
      std::free(reply);
      reply = nullptr;
    }
    // FM_VERDICT_LAST ends the loop for either event; a refusal ends it only for connections, so
    // every message agent still runs.
    if (verdict == FM_VERDICT_LAST || (event == FM_EVENT_CONNECTION && verdict == FM_VERDICT_REFUSE))
      return verdict;
  }
  return FM_VERDICT_CONTINUE;
}

bool CFilterAgents::RefuseConnection(const AdmissionInfo& connection) {
  if (connection_agents_.empty()) return false;
  fm_connection_event record{sizeof(fm_connection_event),
                             connection.peer_port,
                             connection.peer_ip.c_str(),
                             connection.listen_port,
                             connection.service,
                             connection.implicit_tls ? 1 : 0,
                             callbacks_,
                             nullptr};
  // Only a refusal turns the connection away; FM_VERDICT_LAST from an earlier agent stops the loop
  // yet admits it.
  return Raise(connection_agents_, FM_EVENT_CONNECTION, &record, record.reply) == FM_VERDICT_REFUSE;
}

void CFilterAgents::MessageProcessing(const MessageInfo& message) {
  if (message_agents_.empty()) return;
  fm_message_event record{sizeof(fm_message_event),
                          message.queue_file.c_str(),
                          message.sender.c_str(),
                          message.recipients.c_str(),
                          message.client_ip.c_str(),
                          message.auth_user.c_str(),
                          message.delayed ? 1 : 0,
                          message.size,
                          callbacks_,
                          nullptr};
  // The verdict only decides how many agents run; nothing goes back to the caller.
  Raise(message_agents_, FM_EVENT_MESSAGE, &record, record.reply);
}

}  // namespace fm
