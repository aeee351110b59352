// Configuration reads sit on every command's path: each accepted connection and each
// SMTP, POP3 or IMAP command reads several keys. These measure one read from 1 to 8
// threads on a full table, with keys spread over the table (the index must not favour
// the first rows) and spelled in other letter cases (the lookup folds case).

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <memory>

#include "core/config.h"

namespace {

fm::CConfig& SharedConfig() {
  static std::unique_ptr<fm::CConfig> config = [] {
    auto folder = std::filesystem::temp_directory_path() / ("ferrymail-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto created = std::make_unique<fm::CConfig>(folder.string());
    std::filesystem::remove_all(folder);
    return created;
  }();
  return *config;
}

constexpr std::array<const char*, 8> kKeys = {
    "smtpd/listenport", "SMTPD/MaxConnections", "smtpsend/delivery/expiration", "pop3d/timeout",
    "imap4d/sessiontimeout", "avs/highlevelrate", "log/maxitems", "system/asyncio"};

void BM_GetString(benchmark::State& state) {
  fm::CConfig& config = SharedConfig();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.GetString(kKeys[i++ % kKeys.size()]));
  }
}
BENCHMARK(BM_GetString)->ThreadRange(1, 8)->UseRealTime();

void BM_GetInt(benchmark::State& state) {
  fm::CConfig& config = SharedConfig();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.GetInt(kKeys[i++ % kKeys.size()]));
  }
}
BENCHMARK(BM_GetInt)->ThreadRange(1, 8)->UseRealTime();

void BM_GetStringLongValue(benchmark::State& state) {
  fm::CConfig& config = SharedConfig();
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.GetString("smtpd/welcome"));
  }
}
BENCHMARK(BM_GetStringLongValue)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
