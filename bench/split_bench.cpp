// The collectors that keep every step, against the normal one, and what their sender threads and
// the application contexts cost.
// - BM_CollectStep/<mode>: one step (made and stored) of a 2,500-step transaction in mode 1, 3 or
//   4 (maximum 1,024), the transaction reset every 2,500 steps; in modes 3 and 4 a full buffer is
//   one queue put to sender threads that run meanwhile and throw their packs away.
// - BM_BuildChild: a virtual child of 1,024 SQL steps built (record, sums, shift, steps written).
// - BM_PathPrefixCached: GetContextPath of a path the prefix parser has cached.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "noctild/agent/appctx/app_ctx_stat_collector.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/data_testing.h"
#include "noctild/agent/trace/split_testing.h"
#include "noctild/agent/trace/trace_context.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/util/hash/hash.h"

namespace {

using namespace noctild;
using namespace noctild::trace;

void BM_CollectStep(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::string conf = "noctil.profile_step_max_count=1024\n";
  if (mode == kCollectLarge) conf += "noctil.large_profile_enabled=true\n";
  if (mode == kCollectSplit) conf += "noctil.split_profile_enabled=true\n";
  config::testing::ScopedConfig cfg(conf);
  testing::SplitRig rig(/*start_threads=*/true);
  rig.zip = [](tessel::pack::PackPtr) {};
  rig.step.Start();
  rig.virtual_tx.Start();
  auto t = NewTraceContext();
  t->Txid = 7;
  t->ServiceName = "/batch";
  t->StartTime = rig.clock.clock.load();
  int n = 0;
  for (auto _ : state) {
    auto s = std::make_shared<tessel::step::SqlStepX>();
    s->Elapsed = 2;
    s->SetStartTime(n);
    t->Profile->Add(std::move(s));
    if (++n == 2500) {
      state.PauseTiming();
      n = 0;
      t->Profile = NewProfileCollector(mode, t.get());
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  rig.step.Stop();
  rig.virtual_tx.Stop();
}
BENCHMARK(BM_CollectStep)->Arg(kCollectNormal)->Arg(kCollectLarge)->Arg(kCollectSplit);

void BM_BuildChild(benchmark::State& state) {
  config::testing::ScopedConfig cfg("");
  testing::SplitRig rig;
  ChildTx child;
  child.etime = 1767776102000;
  child.parentTxid = 7;
  child.childTxid = 8;
  child.service = "/batch-1";
  child.childElapsed = 900;
  child.sqlCount = 1024;
  child.sqlTime = 2048;
  for (int i = 0; i < 1024; ++i) {
    auto s = std::make_shared<tessel::step::SqlStepX>();
    s->Hash = 1000 + i % 16;
    s->Dbc = 55;
    s->Elapsed = 2;
    s->SetStartTime(i);
    s->SetIndex(i);
    child.steps.push_back(std::move(s));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.virtual_tx.BuildChild(child));
  }
}
BENCHMARK(BM_BuildChild);

void BM_PathPrefixCached(benchmark::State& state) {
  config::testing::ScopedConfig cfg(
      "noctil.app_context_enabled=true\nnoctil.app_context_parser=prefix\n"
      "noctil.app_context_path_set=Orders@/api/orders, Api@/api, Shop@/shop, Blog@/blog\n");
  data::testing::RecordingPackSink sink;
  testing::HarnessClock clock;
  data::Sender sender(sink, data::testing::FixedIdentity(1, 2, "x"), clock);
  appctx::AppCtxStatCollector collector(
      appctx::AppCtxEnv{&sender, data::testing::FixedIdentity(1, 2, "x"), &clock});
  const std::string path = "/shop/cart/checkout";
  const uint32_t hash = static_cast<uint32_t>(tessel::hash::HashStr(path));
  collector.ContextPath(hash, path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(collector.ContextPath(hash, path));
  }
}
BENCHMARK(BM_PathPrefixCached);

}  // namespace
