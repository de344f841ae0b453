// The clock is read on every hot path: one load and a branch when cached, one system-clock read
// otherwise.
#include <benchmark/benchmark.h>

#include "tessel/util/dateutil/dateutil.h"

namespace {

using namespace tessel::dateutil;

void BM_SystemNow_SystemClock(benchmark::State& state) {
  internal::InitSyncTimeMode("default");
  for (auto _ : state) benchmark::DoNotOptimize(SystemNow());
}
BENCHMARK(BM_SystemNow_SystemClock);

void BM_SystemNow_Cached(benchmark::State& state) {
  internal::InitSyncTimeMode("on");
  for (auto _ : state) benchmark::DoNotOptimize(SystemNow());
  internal::InitSyncTimeMode("default");
}
BENCHMARK(BM_SystemNow_Cached);

void BM_Now_Cached(benchmark::State& state) {
  internal::InitSyncTimeMode("on");
  for (auto _ : state) benchmark::DoNotOptimize(Now());
  internal::InitSyncTimeMode("default");
}
BENCHMARK(BM_Now_Cached);

// Several threads reading at once: the cached value is one shared cache line, read-only for them.
void BM_SystemNow_Cached_Threads(benchmark::State& state) {
  if (state.thread_index() == 0) internal::InitSyncTimeMode("on");
  for (auto _ : state) benchmark::DoNotOptimize(SystemNow());
  if (state.thread_index() == 0) internal::InitSyncTimeMode("default");
}
BENCHMARK(BM_SystemNow_Cached_Threads)->Threads(4);

void BM_TimeStamp(benchmark::State& state) {
  int64_t t = 1709208000123;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TimeStamp(t));
    t += 7;
  }
}
BENCHMARK(BM_TimeStamp);

void BM_GetYmdTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetYmdTime("20240229"));
}
BENCHMARK(BM_GetYmdTime);

}  // namespace
