// Request queue figures: put+take throughput with 1 and 8 producers against one blocking taker,
// the uncontended put+take pair, a forced put on a full queue, and the latency from a put to the
// return of a taker that was already waiting.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tessel/util/queue/request_queue.h"

namespace {

using tessel::queue::RequestQueue;
using Clock = std::chrono::steady_clock;

// Each iteration moves kBatch items from the producers through the queue to one taker blocked in
// Get. The queue is unbounded here so that no put is refused and every item arrives: the figure is
// the cost of the put and take paths under contention, not of a retry loop.
void BM_QueueThroughput(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int64_t kBatch = 200000;
  RequestQueue<int64_t> q(0);
  for (auto _ : state) {
    std::thread taker([&] {
      int64_t sum = 0;
      for (int64_t i = 0; i < kBatch; ++i) sum += q.Get();
      benchmark::DoNotOptimize(sum);
    });
    std::vector<std::thread> puts;
    for (int p = 0; p < producers; ++p) {
      puts.emplace_back([&, p] {
        for (int64_t i = p; i < kBatch; i += producers) q.Put(i);
      });
    }
    for (auto& t : puts) t.join();
    taker.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QueuePutTakeUncontended(benchmark::State& state) {
  RequestQueue<int64_t> q(2048);
  int64_t i = 0;
  for (auto _ : state) {
    q.Put(i++);
    benchmark::DoNotOptimize(q.GetNoWait());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePutTakeUncontended);

void BM_QueuePutForceFull(benchmark::State& state) {
  RequestQueue<int64_t> q(2048);
  int64_t dropped = 0;
  q.SetOverflowed([&](int64_t) { ++dropped; });
  for (int64_t i = 0; i < 2048; ++i) q.Put(i);
  int64_t i = 0;
  for (auto _ : state) q.PutForce(i++);
  benchmark::DoNotOptimize(dropped);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePutForceFull);

// One put per iteration to a taker blocked in Get or GetTimeout; the taker reports when it
// returned and the iteration waits for that before the next put, so the taker is always waiting.
void BM_QueueTakeLatency(benchmark::State& state) {
  const bool timed = state.range(0) != 0;
  RequestQueue<Clock::time_point> q(0);
  std::atomic<int64_t> total_ns{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop.load()) {
      Clock::time_point sent;
      if (timed) {
        auto got = q.GetTimeout(5000);
        if (!got) continue;
        sent = *got;
      } else {
        sent = q.Get();
      }
      auto now = Clock::now();
      if (sent != Clock::time_point{}) {
        total_ns.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count());
      }
      done.fetch_add(1);
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    // Let the taker go back to sleep on the queue before the put.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    q.Put(Clock::now());
    ++sent;
    while (done.load() < sent) {
    }
  }
  stop.store(true);
  q.Put(Clock::time_point{});
  taker.join();
  state.counters["take_latency_us"] =
      sent ? static_cast<double>(total_ns.load()) / static_cast<double>(sent) / 1000.0 : 0;
}
BENCHMARK(BM_QueueTakeLatency)->ArgName("timed")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
