// What filter agents add to the two events they see: a connection being admitted and a
// message being processed. Each event is measured with no agent, with an agent that
// returns at once (the cost of the call itself, which must stay under a microsecond),
// and with the sample agent of examples/ (for admission a refusal list of one address
// that does not match; for processing one appended log line, its own work).
// The admission figure includes building the record from the peer address, as the
// listener does for every connection.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/svr_context.h"
#include "integrations/filter_agents.h"

namespace {

enum Loaded { kNone = 0, kReturnAtOnce = 1, kSample = 2 };

const char* const kLines[] = {"", "fast <" FM_AGENT_DIR "/return_at_once_agent.so>\n",
                              "sample <" FM_AGENT_DIR "/sample_agent.so>\n"};

// One program folder and agent list per kind, shared by the benchmark's threads.
struct Setup {
  explicit Setup(int loaded) {
    home = std::filesystem::temp_directory_path() / ("fm-bench-agents-" + std::to_string(loaded));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "conf");
    std::filesystem::create_directories(home / "log");
    std::ofstream(home / "conf/filters.txt") << kLines[loaded];
    std::ofstream(home / "conf/sample-agent.txt") << "192.0.2.1\n";
    context = std::make_unique<fm::CSvrContext>(home.string());
    agents = std::make_unique<fm::CFilterAgents>(*context);
    agents->LoadFilterList();
  }
  ~Setup() {
    agents.reset();
    context.reset();
    std::filesystem::remove_all(home);
  }
  std::filesystem::path home;
  std::unique_ptr<fm::CSvrContext> context;
  std::unique_ptr<fm::CFilterAgents> agents;
};

Setup& SetupFor(int loaded) {
  static Setup* setups[3] = {};
  if (setups[loaded] == nullptr) setups[loaded] = new Setup(loaded);  // lives for the run
  return *setups[loaded];
}

void BM_Admission(benchmark::State& state) {
  Setup& setup = SetupFor(static_cast<int>(state.range(0)));
  if (state.range(0) != kNone && setup.agents->Agents().empty()) state.SkipWithError("agent not loaded");
  const std::string ip = "127.0.0.1";
  for (auto _ : state) {
    bool refused = setup.agents->RefuseConnection(fm::AdmissionInfo{ip, 40000, 25, "smtpd", false});
    benchmark::DoNotOptimize(refused);
  }
}

void BM_Processing(benchmark::State& state) {
  Setup& setup = SetupFor(static_cast<int>(state.range(0)));
  if (state.range(0) != kNone && setup.agents->Agents().empty()) state.SkipWithError("agent not loaded");
  const std::string path = (setup.home / "queue1/02026121300000000001.out").string();
  const std::string sender = "someone@example.org", recipients = "alice@example.test", ip = "127.0.0.1", user;
  for (auto _ : state)
    setup.agents->MessageProcessing(fm::MessageInfo{path, sender, recipients, ip, user, false, 2048});
}

}  // namespace

BENCHMARK(BM_Admission)
    ->ArgName("agent")
    ->Arg(kNone)
    ->Arg(kReturnAtOnce)
    ->Arg(kSample)
    ->Threads(1)
    ->Threads(2);
BENCHMARK(BM_Processing)
    ->ArgName("agent")
    ->Arg(kNone)
    ->Arg(kReturnAtOnce)
    ->Arg(kSample)
    ->Threads(1)
    ->Threads(2);

BENCHMARK_MAIN();
