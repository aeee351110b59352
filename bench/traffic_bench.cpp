// The traffic check runs for every RCPT and every message of every authenticated or
// unauthenticated sender: these measure CheckUser, CheckAddress and Record with 100,000
// remembered recipients in the window and 1,000 rules, and the memory a remembered
// recipient costs (reported as the counter "bytes_per_entry").

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/event_log.h"
#include "security/traffic_manager.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kRules = 1000;

// Reads the second field of /proc/self/statm (resident pages) and multiplies it by the page size;
// if the file cannot be read, both counts stay 0 and the result is 0.
long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

struct Fixture {
  std::filesystem::path folder;
  std::unique_ptr<fm::CConfig> config;
  std::unique_ptr<fm::CEventLog> log;
  std::unique_ptr<fm::CTrafficManager> traffic;
  double bytes_per_entry = 0;

  Fixture() {
    // The process id in the name keeps two concurrent runs from sharing one folder.
    folder = std::filesystem::temp_directory_path() / ("ferrymail-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "conf");
    config = std::make_unique<fm::CConfig>(folder.string(), fm::CConfig::LoadMode::kLoadOnly);
    config->SetString("traffic/enabled", "1", false);
    std::string users, ips;
    for (int i = 0; i < kRules; ++i) {
      users += "user" + std::to_string(i) + "@domain" + std::to_string(i % 50) + ".test: 100000/2000\r\n";
      ips += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ": 100000/2000\r\n";
    }
    config->SetString("_traffic_user_rule", users + "*@*: 100000/2000\r\n*: 1000000\r\n", false);
    config->SetString("_traffic_ip_rule", ips + "127.0.0.*: 100000/2000\r\n", false);
    log = std::make_unique<fm::CEventLog>(*config);
    traffic = std::make_unique<fm::CTrafficManager>(*config, *log, nullptr, folder.string());
    // Resident memory is sampled only around the Record loop, so config and rule loading stay out
    // of bytes_per_entry.
    const long before = ResidentBytes();
    for (int i = 0; i < kEntries; ++i) {
      // Even i are authenticated senders, cycling through 5000 user names. Every recipient is
      // distinct, so each call adds one entry.
      const bool authenticated = i % 2 == 0;
      const std::string user = authenticated ? "user" + std::to_string(i % 5000) + "@domain" + std::to_string(i % 50) + ".test" : "";
      traffic->Record("127.0.0." + std::to_string(i % 200), user, user.empty() ? "someone@elsewhere.test" : user,
                      "recipient" + std::to_string(i) + "@remote.test", 4000);
    }
    bytes_per_entry = static_cast<double>(ResidentBytes() - before) / kEntries;
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
};

// The function-local static builds the 100,000-entry fixture once, on first use, and shares it
// across benchmarks. Its folder is removed at exit.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_CheckUser(benchmark::State& state) {
  Fixture& f = Shared();
  // Arg 0 measures with traffic disabled and Arg 1 with it enabled. The value is reset to "1"
  // afterwards, so BM_CheckAddress runs enabled whatever the order.
  f.config->SetString("traffic/enabled", state.range(0) != 0 ? "1" : "0", false);
  for (auto _ : state) benchmark::DoNotOptimize(f.traffic->CheckUser("user17@domain17.test", 4000, 1));
  state.counters["bytes_per_entry"] = f.bytes_per_entry;
  f.config->SetString("traffic/enabled", "1", false);
}
BENCHMARK(BM_CheckUser)->Arg(0)->Arg(1);

void BM_CheckAddress(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(f.traffic->CheckAddress("127.0.0.7", 4000, 1));
}
BENCHMARK(BM_CheckAddress);

}  // namespace

BENCHMARK_MAIN();
