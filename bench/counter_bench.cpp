// Counter-pack write cost: one pack per interval with every meter group filled, as a busy agent
// sends it (100 database connections, 100 HTTP hosts, callers by object, kind and project).
#include <benchmark/benchmark.h>

#include <memory>

#include "tessel/io/data_output.h"
#include "tessel/lang/keys.h"
#include "tessel/lang/pack/counter_pack.h"
#include "tessel/util/hash/hash.h"

namespace {

using tessel::pack::CounterPack1;

// Builds the pack from fixed formulas without randomness, so the contents are the same in each
// run. The meter maps are held by pointer and have to be made before the loops below put entries
// into them.
std::unique_ptr<CounterPack1> FullCounterPack() {
  auto p = tessel::pack::NewCounterPack1();
  p->SetPCODE(12345);
  p->SetOID(-99);
  p->SetTime(1700000000000);
  p->ServiceCount = 5000;
  p->ServiceTime = 250000;
  p->Cpu = 37.5f;
  p->Netstat = tessel::pack::NETSTAT{120, 3, 40, 2};
  p->DbNumActive = std::make_unique<tessel::hmap::IntIntMap>();
  p->DbNumIdle = std::make_unique<tessel::hmap::IntIntMap>();
  p->SqlMeter = std::make_unique<tessel::pack::SqlMeterMap>();
  p->HttpcMeter = std::make_unique<tessel::pack::HttpcMeterMap>();
  p->TxcallerOidMeter = std::make_unique<tessel::pack::TxMeterIdMap>();
  p->TxcallerGroupMeter = std::make_unique<tessel::pack::TxMeterKeyMap>();
  p->TxcallerPOidMeter = std::make_unique<tessel::pack::TxMeterKeyMap>();
  for (int i = 0; i < 100; ++i) {
    // The SQL meter is keyed by the hash of the connection string, while the two connection counts
    // are keyed by the plain index. For i = 10 there are 3 active and 1 idle, and the meter holds
    // time 1010, count 60 and error 2.
    const int32_t dbc = tessel::hash::HashStr("mysql://db" + std::to_string(i) + ":3306/app");
    p->DbNumActive->Put(i, i % 7);
    p->DbNumIdle->Put(i, i % 3);
    tessel::pack::SqlMeter s;
    s.Time = 1000 + i;
    s.Count = 50 + i;
    s.Error = i % 4;
    s.Actx = i % 5;
    s.FetchCount = 200 + i;
    s.FetchTime = 30 + i;
    p->SqlMeter->Put(dbc, s);
    tessel::pack::HttpcMeter h;
    h.Time = 5000 + i;
    h.Count = 20 + i;
    p->HttpcMeter->Put(tessel::hash::HashStr("api" + std::to_string(i) + ".example.com"), h);
  }
  for (int i = 0; i < 20; ++i) {
    // One meter goes into all three caller maps under different keys. For i = 5 these are 1005,
    // the key made from 12345 and 5, and the key made from 12345 and 1005.
    const tessel::pack::TxMeter m{100 + i, 10 + i, i % 2, i % 3, {}};
    p->TxcallerOidMeter->Put(1000 + i, m);
    p->TxcallerGroupMeter->Put(tessel::lang::NewPKIND(12345, i), m);
    p->TxcallerPOidMeter->Put(tessel::lang::NewPOID(12345, 1000 + i), m);
  }
  p->TxcallerUnknown = tessel::pack::TxMeter{9, 1, 0, 0, {}};
  return p;
}

void BM_CounterPackWriteFullMeters(benchmark::State& state) {
  auto p = FullCounterPack();
  int64_t bytes = 0;
  for (auto _ : state) {
    // A new output for each iteration, so making and freeing its buffer is part of the figure.
    tessel::io::DataOutputX out(4096);
    p->Write(out);
    bytes = out.Size();
    benchmark::DoNotOptimize(out.View().data());
  }
  // A plain counter, reported as it stands: the size of one written pack, not a sum over the
  // iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CounterPackWriteFullMeters);

}  // namespace
