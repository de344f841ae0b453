// The call meters on the tracing side (MeterSQL.Add of a known connection, alone and with the
// counter task taking every 5 ms beside it), the realtime users (AddMeterUsers; the period's
// sketch of 7000 ids) and one period's host readings (processor times, memory, every local disk
// with its rates) of this machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "noctild/agent/counter/meter/call_meters.h"
#include "noctild/agent/counter/meter/meter_users.h"
#include "noctild/util/sys/host_metrics.h"

namespace {

using noctild::meter::MeterSQL;
using noctild::meter::MeterUsers;

// Add of a statement on one of 50 connections already in the table.
void BM_MeterSqlAdd(benchmark::State& state) {
  MeterSQL meter;
  for (int32_t h = 1; h <= 50; ++h) meter.Add(h, 3, false);
  int32_t h = 0;
  for (auto _ : state) {
    meter.Add(1 + h, 3, false);
    h = (h + 1) % 50;
  }
}
BENCHMARK(BM_MeterSqlAdd);

// The same with the counter task's take every 5 ms on another thread.
void BM_MeterSqlAddWithTake(benchmark::State& state) {
  MeterSQL meter;
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop.load()) {
      auto p = meter.Take(true);
      benchmark::DoNotOptimize(p.bucket.Count);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int32_t h = 0;
  for (auto _ : state) {
    meter.Add(1 + h, 3, false);
    h = (h + 1) % 50;
  }
  stop = true;
  taker.join();
}
BENCHMARK(BM_MeterSqlAddWithTake);

void BM_AddMeterUsers(benchmark::State& state) {
  MeterUsers users([] { return int64_t{1767776100000}; });
  for (int64_t id = 1; id <= 7000; ++id) users.AddMeterUsers(id);
  int64_t id = 0;
  for (auto _ : state) {
    users.AddMeterUsers(1 + id);
    id = (id + 1) % 7000;
  }
}
BENCHMARK(BM_AddMeterUsers);

// The period's walk of a full table: 7000 ids offered to the sketch, none too old.
void BM_GetRealtimeUsers7000(benchmark::State& state) {
  MeterUsers users([] { return int64_t{1767776100000}; });
  for (int64_t id = 1; id <= 7000; ++id) users.AddMeterUsers(id * 7919);
  for (auto _ : state) {
    auto sketch = users.GetRealtimeUsers();
    benchmark::DoNotOptimize(sketch);
  }
}
BENCHMARK(BM_GetRealtimeUsers7000)->Unit(benchmark::kMicrosecond);

// What one counter period reads of the host: processor times, memory and the disks.
void BM_HostReadingsOfAPeriod(benchmark::State& state) {
  platform::host::HostFiles files;
  noctild::sys::RateCache cache;
  noctild::sys::HostMetrics metrics(files, cache, {}, [] { return true; });
  for (auto _ : state) {
    benchmark::DoNotOptimize(metrics.GetCPUTimes());
    benchmark::DoNotOptimize(metrics.GetSysMemInfo());
    benchmark::DoNotOptimize(metrics.GetDisk());
  }
}
BENCHMARK(BM_HostReadingsOfAPeriod)->Unit(benchmark::kMicrosecond);

}  // namespace
