// Journal writes sit on every session's hot path. These measure one write from 1 to 8
// threads once the journals are full (the steady state) and count the heap allocations
// a write makes there, which must be zero: writers format into fixed buffers and a full
// journal reuses its oldest slot.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "core/config.h"
#include "core/event_log.h"

namespace {

std::atomic<long long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Paired with the counting operator new above, which takes its memory from malloc; the
// compiler cannot see that pairing and would warn at every free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Fixture {
  std::filesystem::path folder;
  std::unique_ptr<fm::CConfig> config;
  std::unique_ptr<fm::CEventLog> log;

  Fixture() {
    folder = std::filesystem::temp_directory_path() / ("ferrymail-journal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "log");
    config = std::make_unique<fm::CConfig>(folder.string());
    log = std::make_unique<fm::CEventLog>(*config, std::chrono::hours(1));
    log->SetMaxItems(500);
    for (int i = 0; i < 600; ++i) {  // fill every journal written below
      log->MessageReceived("192.0.2.1", "sender@example.org", "rcpt@example.net", "warm-up");
      log->SmtpCommand(i, "192.0.2.1", "RCPT TO:<rcpt@example.net>", true);
    }
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_JournalWrite(benchmark::State& state) {
  fm::CEventLog& log = *Shared().log;
  long long before = 0;
  if (state.thread_index() == 0) before = g_allocations.load();
  int sequence = 0;
  for (auto _ : state) {
    log.MessageReceived("192.0.2.1", "sender@example.org", "rcpt@example.net", "Quarterly report\twith a tab");
    log.SmtpCommand(++sequence, "192.0.2.1", "RCPT TO:<rcpt@example.net>", true);
  }
  if (state.thread_index() == 0) {
    // Other threads may still be writing, so this counts all threads' allocations during
    // thread 0's loop: an upper bound that is zero when nobody allocates.
    state.counters["allocs_per_write"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(2 * state.iterations()));
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_JournalWrite)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
