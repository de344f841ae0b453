// The back half of tracing:
// - BM_SendProfileSent / Skipped: the worker's record and the profile decision for a transaction
//   of 10 steps, sent (through SendProfile into a sink that counts) or skipped (its service already
//   profiled in the window);
// - BM_GzipProfiles: one batch of about 1 MiB of real profile packs (50 steps each), compressed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/page_steps.h"
#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/agent/trace/trace_main.h"
#include "noctild/agent/trace/trace_testing.h"
#include "tessel/lang/pack/profile_pack.h"
#include "tessel/util/compressutil/compressutil.h"

namespace {

using namespace noctild::trace;
namespace udp = tessel::udp;

class CountingPackSink final : public noctild::data::PackSink {
 public:
  bool Put(int, uint8_t, tessel::pack::PackPtr, bool) override {
    ++count;
    return true;
  }
  int64_t count = 0;
};

// A worker over a transaction of 10 steps; `elapsed` below profile_basetime makes every profile
// after the first one skipped.
void SendProfileBench(benchmark::State& state, int32_t elapsed) {
  noctild::config::testing::ScopedConfig cfg("noctil.profile_zip_enabled=false\n");
  CountingPackSink sink;
  noctild::data::Sender sender(sink, nullptr, noctild::logutil::SystemClock());
  TraceServices services = DefaultTraceServices();
  ContextPool pool;
  TraceContextManager manager(services, pool);
  noctild::trace::testing::CountingGeneralStats general;
  TraceMain main(TraceMainEnv{&manager, &general, nullptr, &sender,
                              &noctild::logutil::SystemClock(), [] {}, false});

  ContextPtr c = pool.Take();
  c->Txid = c->ProfileSeq = 42;
  c->ServiceHash = 1234;
  c->Elapsed = elapsed;
  c->EndTime = 1767776102000;
  c->ServiceURL.emplace("http://shop/cart");
  auto steps = tessel::bench::PageSteps(tessel::step::SQL_XTYPE_METHOD_QUERY);
  for (size_t i = 0; i < 10; ++i) c->Profile->Add(StepPtr(std::move(steps[i])));
  for (auto _ : state) main.FinishProfile(*c, main.MakeProfile(*c));
  state.counters["sent"] = static_cast<double>(sink.count);
}
void BM_SendProfileSent(benchmark::State& state) {
  SendProfileBench(state, 600);
}
void BM_SendProfileSkipped(benchmark::State& state) {
  SendProfileBench(state, 100);
}
BENCHMARK(BM_SendProfileSent);
BENCHMARK(BM_SendProfileSkipped);

void BM_GzipProfiles(benchmark::State& state) {
  tessel::io::DataOutputX batch;
  int64_t txid = 1;
  while (batch.Size() < (int64_t{1} << 20)) {
    tessel::pack::ProfilePack p;
    p.Transaction = std::make_shared<tessel::service::TxRecord>();
    p.Transaction->Txid = txid++;
    p.Transaction->Service = 1234 + static_cast<int32_t>(txid % 40);
    p.Transaction->Elapsed = static_cast<int32_t>(txid % 900);
    p.Transaction->EndTime = 1767776102000 + txid * 13;
    p.SetTime(p.Transaction->EndTime);
    p.SetProfile(tessel::bench::PageSteps(tessel::step::SQL_XTYPE_METHOD_QUERY));
    tessel::pack::WritePack(batch, p);
  }
  for (auto _ : state) {
    tessel::compressutil::ZipResult z = tessel::compressutil::DoZip(batch.View());
    benchmark::DoNotOptimize(z);
  }
  state.SetBytesProcessed(state.iterations() * batch.Size());
}
BENCHMARK(BM_GzipProfiles);

}  // namespace
