// The out-of-order buffer and the statistics window:
// - BM_ParkAndReplay20: 19 steps and the end of one transaction parked (each message taken from
//   its pool first, as the intake decodes it), then replayed into a TxPut that only counts; every
//   pack back in its pool;
// - BM_BoundaryFullTables: one window boundary over full tables (StatTranx and StatSql at 5000
//   records, the general tables at their limits or cap: 700 ip-url and url-status, 7000 dom,
//   login, referer and mt), every pack built and handed to a sink that counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/data/send_modes.h"
#include "noctild/agent/stat/stat_general.h"
#include "noctild/agent/stat/stat_tables.h"
#include "noctild/agent/stat/timing_sender.h"
#include "noctild/agent/trace/missing_profile_collector.h"
#include "noctild/util/logutil/log_testing.h"
#include "tessel/lang/pack/udp/udp_pack_table.h"

namespace {

namespace udp = tessel::udp;
namespace stat = noctild::stat;

class CountingPackSink final : public noctild::data::PackSink {
 public:
  bool Put(int, uint8_t, tessel::pack::PackPtr, bool) override {
    ++count;
    return true;
  }
  int64_t count = 0;
};

class NoTexts final : public noctild::trace::HashTextSink {
 public:
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
};

void BM_ParkAndReplay20(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg;
  noctild::logutil::testing::FakeClock clock;
  int64_t applied = 0;
  noctild::trace::MissingProfileCollector collector(noctild::trace::MissingEnv{
      [&](const udp::UdpPack&) { ++applied; }, &clock, 2000, 65536, false});
  int64_t txid = 1;
  for (auto _ : state) {
    for (int i = 0; i < 19; ++i) {
      udp::UdpPackPtr step = udp::CreatePack(udp::TX_SQL, 10110);
      step->Txid = txid;
      collector.Add(txid, std::move(step));
    }
    udp::UdpPackPtr end = udp::CreatePack(udp::TX_END, 10110);
    end->Txid = txid;
    collector.Add(txid, std::move(end));
    collector.AddTxid(txid);
    collector.RunOnce(0);
    ++txid;
  }
  state.counters["applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_ParkAndReplay20)->Unit(benchmark::kMicrosecond);

void BM_BoundaryFullTables(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg(
      "noctil.stat_zip_enabled=false\nnoctil.stat_login_enabled=true\n"
      "noctil.stat_referer_enabled=true\nnoctil.stat_mtrace_enabled=true\n"
      "noctil.stat_ipurl_enabled=true\n");
  noctild::logutil::testing::FakeClock clock;
  CountingPackSink sink;
  noctild::data::Sender sender(sink, nullptr, clock);
  NoTexts texts;
  stat::StatEnv env{&sender, &texts, &clock, {}};
  stat::OwnedStatTables stats(env);
  stat::OwnedGeneralTables general(env);
  stat::TimingSender window(stat::TimingEnv{
      &clock, [&] { return stat::WindowTablesOf(stats.View(), general.View()); }, nullptr, false});
  const auto count = [](stat::TimeCount* r) {
    if (r != nullptr) stat::CountTransaction(*r, false, 12);
  };
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t i = 1; i <= 5000; ++i) {
      stats.tranx.GetService(i, [](tessel::pack::TransactionRec*) { return true; });
      stats.sql.AddSqlTime(i, 7, i, 3, false);
    }
    for (int32_t i = 1; i <= 7000; ++i) {
      general.domain->GetService(i, 5, count);
      general.login->GetService(i, 5, count);
      general.referer->GetService(i, 5, count);
      general.mt.GetService(stat::MtraceKEY(9, 2, 3, 4, i), count);
      if (i <= 700) {
        general.ip_url.GetService(i, 5, count);
        general.status.Add(200, i, 12, 0);
      }
    }
    clock.Advance(300000);
    state.ResumeTiming();
    window.Tick();
  }
  state.counters["packs"] =
      static_cast<double>(sink.count) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BoundaryFullTables)->Unit(benchmark::kMillisecond);

}  // namespace
