#pragma once
// The administrator's filter agents: shared libraries listed in "conf/filters.txt",
// loaded in line order at start and called at connection admission (event 8) and message
// processing (event 16). The interface they implement is include/ferrymail/filter_agent.h.
//
// A line that cannot be loaded (bad syntax, missing library, missing entry points, another
// interface version, an agent that declines) loads nothing and says why in the
// system-error journal; the other lines still load.
//
// Thread-safety: LoadFilterList runs before the listeners and the delivery workers start;
// afterwards the list is only read, by any number of threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/filter_events.h"
#include "ferrymail/filter_agent.h"

namespace fm {

class CSvrContext;
struct FilterLine;

class CFilterAgents : public IFilterEvents {
 public:
  explicit CFilterAgents(CSvrContext& context);
  ~CFilterAgents() override;

  CFilterAgents(const CFilterAgents&) = delete;
  CFilterAgents& operator=(const CFilterAgents&) = delete;

  // Unloads the current agents, then loads those of "<program folder>/conf/filters.txt".
  // A missing file loads none.
  void LoadFilterList();

  bool RefuseConnection(const AdmissionInfo& connection) override;
  void MessageProcessing(const MessageInfo& message) override;

  struct Agent;
  // The loaded agents in list order (for tests and the start-up journal).
  const std::vector<std::unique_ptr<Agent>>& Agents() const { return agents_; }

 private:
  std::unique_ptr<Agent> LoadNative(const FilterLine& line);
  std::unique_ptr<Agent> LoadHosted(const FilterLine& line);
  void Refuse(const FilterLine& line, const std::string& reason);
  // Calls the agents of `event` in order; the first verdict that ends the loop (1 or
  // `refuse`) is returned, else FM_VERDICT_CONTINUE.
  int Raise(const std::vector<Agent*>& agents, std::uint32_t event, void* record, char*& reply);

  CSvrContext& context_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<Agent*> connection_agents_;
  std::vector<Agent*> message_agents_;
  const fm_server_callbacks* callbacks_ = nullptr;
};

// One loaded agent.
struct CFilterAgents::Agent {
  Agent() = default;
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int Call(std::uint32_t event, void* record) {
    return hosted ? invoke(&hosted_record, event, record) : proc(event, record);
  }

  std::string name;
  std::string library;
  std::string parameter;
  void* handle = nullptr;
  bool hosted = false;
  fm_get_filter_version_fn get_version = nullptr;
  fm_svr_filter_proc_fn proc = nullptr;
  fm_init_filter_dll_fn init = nullptr;
  fm_invoke_filter_dll_fn invoke = nullptr;
  std::uint32_t event_mask = 0;
  fm_hosted_agent hosted_record{};
};

}  // namespace fm
