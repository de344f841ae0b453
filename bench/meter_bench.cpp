// The service meter on the tracing side (Add with a caller, alone and with the counter task
// taking every 5 ms beside it) and the transaction counter task's pack with full caller tables
// (307 callers in each map, 300 of them into the pack), built and written.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "noctild/agent/config/config.h"
#include "noctild/agent/counter/counter_host.h"
#include "noctild/agent/counter/meter/meter_service.h"
#include "noctild/agent/counter/task_transaction.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/counter_pack.h"

namespace {

using noctild::counter::AgentIds;
using noctild::meter::MeterService;
using tessel::service::TxRecord;

constexpr int64_t kOwnPcode = 5;

void OwnProject() {
  noctild::config::GetConfig().PCODE = kOwnPcode;
}

TxRecord Record(int32_t elapsed) {
  TxRecord r;
  r.Elapsed = elapsed;
  r.SqlTime = 3;
  return r;
}

// Add of a transaction whose caller (same project, 100 callers known) is already in the map.
void BM_MeterServiceAddCaller(benchmark::State& state) {
  OwnProject();
  noctild::alert::HitMapAlerts alerts;
  MeterService meter(alerts);
  TxRecord r = Record(150);
  for (int32_t oid = 1; oid <= 100; ++oid) meter.Add(r, kOwnPcode, 1, oid);
  int32_t oid = 0;
  for (auto _ : state) {
    meter.Add(r, kOwnPcode, 1, 1 + oid);
    oid = (oid + 1) % 100;
  }
}
BENCHMARK(BM_MeterServiceAddCaller);

// The same caller of another project: its project-and-object and its group buckets.
void BM_MeterServiceAddOtherProject(benchmark::State& state) {
  OwnProject();
  noctild::alert::HitMapAlerts alerts;
  MeterService meter(alerts);
  TxRecord r = Record(150);
  meter.Add(r, 99, 5, 88);
  for (auto _ : state) meter.Add(r, 99, 5, 88);
}
BENCHMARK(BM_MeterServiceAddOtherProject);

// Add with the counter task taking the whole period every 5 ms on another thread.
void BM_MeterServiceAddCallerWithTake(benchmark::State& state) {
  OwnProject();
  noctild::alert::HitMapAlerts alerts;
  MeterService meter(alerts);
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop.load()) {
      noctild::meter::ServicePeriod p = meter.Take();
      benchmark::DoNotOptimize(p.bucket.Count);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  TxRecord r = Record(150);
  int32_t oid = 0;
  for (auto _ : state) {
    meter.Add(r, kOwnPcode, 1, 1 + oid);
    oid = (oid + 1) % 100;
  }
  stop.store(true);
  taker.join();
}
BENCHMARK(BM_MeterServiceAddCallerWithTake);

class NullHost final : public noctild::counter::CounterHost {
 public:
  AgentIds Identity() override { return AgentIds{kOwnPcode, 1234}; }
  void Send(tessel::pack::PackPtr pack) override { benchmark::DoNotOptimize(pack.get()); }
  void SendEvent(std::unique_ptr<tessel::pack::EventPack>) override {}
  void ReloadParamKey() override {}
  void UpdatePOID() override {}
  void StartContainerClient() override {}
  void ClearMeters() override {}
};

// A period with 307 callers in each of the three caller maps, as the task takes it.
void FillCallers(MeterService& meter) {
  TxRecord r = Record(150);
  for (int32_t i = 1; i <= 307; ++i) {
    meter.Add(r, kOwnPcode, 1, i);  // by object id
    meter.Add(r, 1000 + i, i, i);   // by project and object, and by project and kind
  }
}

std::unique_ptr<tessel::pack::CounterPack1> SlotPack() {
  auto pack = tessel::pack::NewCounterPack1();
  pack->header.Pcode = kOwnPcode;
  pack->header.Time = 1767776100000;
  pack->CollectIntervalMs = 5000;
  return pack;
}

// Building: the task takes the period and fills the pack (the caller maps move into it). Then
// writing the pack. The pack is freed outside the timing: the link frees it after sending.
void BM_TaskTransactionFullCallers(benchmark::State& state) {
  OwnProject();
  noctild::alert::HitMapAlerts alerts;
  MeterService meter(alerts);
  NullHost host;
  noctild::counter::TaskTransaction task(meter, host, noctild::counter::SystemCounterClock());
  const bool write = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillCallers(meter);
    auto pack = SlotPack();
    tessel::io::DataOutputX out;
    state.ResumeTiming();
    task.process(*pack);
    if (write) {
      pack->Write(out);
      benchmark::DoNotOptimize(out.View().data());
    }
    state.PauseTiming();
    bytes = out.View().size();
    pack.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TaskTransactionFullCallers)
    ->ArgName("write")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// Writing alone.
void BM_CounterPackWriteFullCallers(benchmark::State& state) {
  OwnProject();
  noctild::alert::HitMapAlerts alerts;
  MeterService meter(alerts);
  NullHost host;
  noctild::counter::TaskTransaction task(meter, host, noctild::counter::SystemCounterClock());
  FillCallers(meter);
  auto pack = SlotPack();
  task.process(*pack);
  for (auto _ : state) {
    tessel::io::DataOutputX out;
    pack->Write(out);
    benchmark::DoNotOptimize(out.View().data());
  }
}
BENCHMARK(BM_CounterPackWriteFullCallers)->Unit(benchmark::kMicrosecond);

}  // namespace
