// Profile write cost per step and the HyperLogLog offer cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tessel/io/data_output.h"
#include "tessel/lang/step/step_types.h"
#include "tessel/lang/step/step_writer.h"
#include "tessel/util/hash/hash.h"
#include "tessel/util/hll/hyper_log_log.h"

namespace {

using tessel::step::Step;

// A transaction of 50 steps: SQL statements, HTTP calls and methods, as a PHP page makes them.
std::vector<std::unique_ptr<Step>> Profile() {
  std::vector<std::unique_ptr<Step>> steps;
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<Step> s;
    switch (i % 5) {
      case 0:
      case 1:
      case 2: {
        auto q = tessel::step::NewSqlStepX();
        q->Xtype = tessel::step::SQL_XTYPE_METHOD_QUERY;
        q->Hash = tessel::hash::HashStr("SELECT * FROM users WHERE id = ?");
        q->Elapsed = 3 + i;
        q->Dbc = tessel::hash::HashStr("mysql://db:3306/app");
        q->P1 = {0x11, 0x22, 0x33, 0x44};
        q->Pcrc = 0x44;
        q->StartCpu = i;
        q->StartMem = 1 << 20;
        s = std::move(q);
        break;
      }
      case 3: {
        auto h = tessel::step::NewHttpcStepX();
        h->Url = tessel::hash::HashStr("/api/v1/items");
        h->Host = tessel::hash::HashStr("backend.local");
        h->Port = 8080;
        h->Elapsed = 120;
        h->StepId = 0x1234567890ABCDEFLL;
        s = std::move(h);
        break;
      }
      default: {
        auto m = tessel::step::NewMethodStepX();
        m->Hash = tessel::hash::HashStr("App\\Controller::index");
        m->Elapsed = 40;
        m->Stack = {11, 22, 33, 44};
        s = std::move(m);
        break;
      }
    }
    s->SetParent(i == 0 ? -1 : i / 10);
    s->SetIndex(i);
    s->SetStartTime(i * 7);
    steps.push_back(std::move(s));
  }
  return steps;
}

// Steps written into a reused writer: the cost of the encoding alone.
void BM_StepWriteProfile(benchmark::State& state) {
  const auto steps = Profile();
  tessel::io::DataOutputX out(4096);
  for (auto _ : state) {
    out.Clear();
    tessel::step::WriteSteps(out, steps);
    benchmark::DoNotOptimize(out.View().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
  state.counters["ns_per_step"] =
      benchmark::Counter(static_cast<double>(state.iterations() * steps.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_StepWriteProfile);

// ToBytesStep as the tracer calls it: a fresh buffer per profile.
void BM_StepToBytesProfile(benchmark::State& state) {
  const auto steps = Profile();
  for (auto _ : state) {
    auto bytes = tessel::step::ToBytesStep(&steps);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps.size()));
  state.counters["ns_per_step"] =
      benchmark::Counter(static_cast<double>(state.iterations() * steps.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StepToBytesProfile);

void BM_HllOfferLong(benchmark::State& state) {
  tessel::hll::HyperLogLog h = tessel::hll::NewHyperLogLogDefault();
  uint64_t v = 0x9E3779B97F4A7C15ull;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.OfferLong(v));
    v += 0x9E3779B97F4A7C15ull;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HllOfferLong);

void BM_HllGetBytes(benchmark::State& state) {
  tessel::hll::HyperLogLog h = tessel::hll::NewHyperLogLogDefault();
  for (uint64_t v = 0; v < 7000; ++v) h.OfferLong(v);
  for (auto _ : state) {
    auto b = h.GetBytes();
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_HllGetBytes);

}  // namespace
