// Every delivery and every accepted connection goes through the worker pool, so these
// measure the two costs it adds: how long a request posted to an idle pool waits before
// a worker starts it (the wake-up path), and how many small requests a pool of four
// workers gets through when it is kept busy (the queue and its lock).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stamped {
  Clock::time_point posted;
  std::atomic<long long>* delay_ns;  // written by the worker when it starts the request
};

class StampProc : public fm::CThreadProc<Stamped*> {
 public:
  void Serve(Stamped* request, const std::atomic<bool>&) override {
    request->delay_ns->store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - request->posted).count(),
                             std::memory_order_release);
  }
  void Release(Stamped* request) override { delete request; }
};

double Percentile(std::vector<long long>& samples, double fraction) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return static_cast<double>(*at);
}

void BM_PostToServeLatency(benchmark::State& state) {
  fm::CThreadPool<StampProc, Stamped*> pool;
  pool.Start(2, 2);
  std::vector<long long> samples;
  samples.reserve(1 << 16);
  std::atomic<long long> delay_ns{-1};
  for (auto _ : state) {
    // Each request must find the workers asleep, not about to look at the queue again.
    state.PauseTiming();
    while (pool.IdleCount() != pool.WorkerCount()) std::this_thread::yield();
    delay_ns.store(-1, std::memory_order_relaxed);
    state.ResumeTiming();

    pool.Post(new Stamped{Clock::now(), &delay_ns});
    while (delay_ns.load(std::memory_order_acquire) < 0) std::this_thread::yield();
    samples.push_back(delay_ns.load(std::memory_order_relaxed));
  }
  state.counters["median_us"] = Percentile(samples, 0.5) / 1000;
  state.counters["p99_us"] = Percentile(samples, 0.99) / 1000;
}
BENCHMARK(BM_PostToServeLatency)->UseRealTime()->Iterations(5000);

struct Small {
  std::atomic<long long>* done;
};

class CountProc : public fm::CThreadProc<Small*> {
 public:
  void Serve(Small* request, const std::atomic<bool>&) override {
    request->done->fetch_add(1, std::memory_order_relaxed);
  }
  void Release(Small* request) override { delete request; }
};

constexpr int kBatch = 1000;

void BM_Throughput(benchmark::State& state) {
  fm::CThreadPool<CountProc, Small*> pool;
  pool.Start(4, 4);
  std::atomic<long long> done{0};
  long long posted = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pool.Post(new Small{&done});
    posted += kBatch;
    while (done.load(std::memory_order_relaxed) < posted) std::this_thread::yield();
  }
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_Throughput)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
