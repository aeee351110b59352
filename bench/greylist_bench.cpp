// Greylisting sits on every untrusted RCPT and its tables grow with every correspondent.
// These measure Test on a table of 1,000,000 verified triplets (hits and new triplets),
// and the save and load of the persistence files for that table. Memory is reported as
// the process's resident size after the table is built.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "antispam/grey_list.h"
#include "core/config.h"
#include "platform/process_stats.h"

namespace {

constexpr int kTriplets = 1000000;
const std::filesystem::path kFolder =
    std::filesystem::temp_directory_path() / ("ferrymail-grey-bench-" + std::to_string(::getpid()));

fm::CConfig& Config() {
  static std::unique_ptr<fm::CConfig> config = [] {
    std::filesystem::create_directories(kFolder / "temp");
    auto made = std::make_unique<fm::CConfig>(kFolder.string(), fm::CConfig::LoadMode::kLoadOnly);
    made->SetInt("greylist/enabled", 1, false);
    made->SetInt("greylist/initialtimeout", 0, false);
    return made;
  }();
  return *config;
}

std::string Sender(int i) { return "sender" + std::to_string(i) + "@example" + std::to_string(i % 977) + ".test"; }

// A table of kTriplets verified triplets, saved to the persistence files once.
fm::CGreyList& Table() {
  static std::unique_ptr<fm::CGreyList> table = [] {
    static std::int64_t now = 1'700'000'000;
    auto made = std::make_unique<fm::CGreyList>(Config(), (kFolder / "temp").string(), false, [] { return now; });
    for (int i = 0; i < kTriplets; ++i) made->Test(Sender(i), "user@local.test", "192.0.2.1");
    now += 1;
    for (int i = 0; i < kTriplets; ++i) made->Test(Sender(i), "user@local.test", "192.0.2.1");
    return made;
  }();
  return *table;
}

void BM_TestVerified(benchmark::State& state) {
  fm::CGreyList& table = Table();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.Test(Sender(i++ % kTriplets), "user@local.test", "192.0.2.1"));
  state.counters["rss_MiB"] = static_cast<double>(fm::platform::ResidentBytes()) / 1048576.0;
}
BENCHMARK(BM_TestVerified);

void BM_TestNew(benchmark::State& state) {
  fm::CGreyList& table = Table();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.Test(Sender(i++), "other@local.test", "198.51.100.7"));
}
BENCHMARK(BM_TestNew);

void BM_SaveMillion(benchmark::State& state) {
  fm::CGreyList& table = Table();
  for (auto _ : state) table._Refresh();
  state.counters["verified"] = static_cast<double>(table.VerifiedCount());
}
BENCHMARK(BM_SaveMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadMillion(benchmark::State& state) {
  Table()._Refresh();
  const std::size_t saved = Table().VerifiedCount();  // a little under 1,000,000: hashes collide
  for (auto _ : state) {
    fm::CGreyList loaded(Config(), (kFolder / "temp").string(), false, [] { return std::int64_t{1'700'000'001}; });
    if (loaded.VerifiedCount() != saved) state.SkipWithError("the saved table did not load whole");
  }
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(kFolder / "temp" / "greylistv.dat")) / 1048576.0;
}
BENCHMARK(BM_LoadMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(kFolder);
  return 0;
}
