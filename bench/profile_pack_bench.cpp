// Cost of a finished transaction leaving as a ProfilePack: its 50 steps turned into the profile
// byte form and the pack (header, record, steps) appended to a batch buffer.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/page_steps.h"
#include "tessel/io/data_output.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/lang/service/tx_record.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace {

std::shared_ptr<tessel::service::TxRecord> Record() {
  auto r = std::make_shared<tessel::service::TxRecord>();
  r->Txid = 0x0123456789ABCDEFLL;
  r->EndTime = 1700000000123;
  r->Service = tessel::hash::HashStr("/index.php");
  r->Elapsed = 850;
  r->CpuTime = 120;
  r->Malloc = 4 << 20;
  r->SqlCount = 30;
  r->SqlTime = 400;
  r->HttpcCount = 10;
  r->HttpcTime = 300;
  r->IpAddr = 0x0A000002;
  r->Status = 200;
  r->HttpMethod = 1;
  r->Uuid = "6f1c0c1e-4d2b-4a5e-9b1f-0123456789ab";
  return r;
}

tessel::pack::ProfilePack Pack() {
  tessel::pack::ProfilePack p;
  p.SetPCODE(123);
  p.SetOID(456);
  p.SetTime(1700000000123);
  p.Transaction = Record();
  return p;
}

// The steps turned into their byte form and the pack appended to a reused batch buffer: the
// per-transaction work of a profile worker and the batcher.
void BM_ProfilePackWrite50Steps(benchmark::State& state) {
  const auto steps = tessel::bench::PageSteps(tessel::step::SQL_XTYPE_STMT);
  tessel::pack::ProfilePack p = Pack();
  tessel::io::DataOutputX batch(1 << 20);
  for (auto _ : state) {
    p.SetProfile(steps);
    batch.Clear();
    tessel::pack::WritePack(batch, p);
    benchmark::DoNotOptimize(batch.View().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(batch.Size());
}
BENCHMARK(BM_ProfilePackWrite50Steps);

// WritePack alone, the steps already in their byte form.
void BM_ProfilePackWriteOnly(benchmark::State& state) {
  tessel::pack::ProfilePack p = Pack();
  p.SetProfile(tessel::bench::PageSteps(tessel::step::SQL_XTYPE_STMT));
  tessel::io::DataOutputX batch(1 << 20);
  for (auto _ : state) {
    batch.Clear();
    tessel::pack::WritePack(batch, p);
    benchmark::DoNotOptimize(batch.View().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(batch.Size());
}
BENCHMARK(BM_ProfilePackWriteOnly);

}  // namespace
