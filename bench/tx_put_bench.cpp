// Transactions through TxPut, with the services of the process (the real service URL and HTTP-call
// detectors, SQL normaliser, statistics tables and parameter key, the meter stand-ins) and a text
// sink that only counts (the text dictionary announces a hash once per hour, so repeated texts
// cost it a lookup). Each iteration also takes the ended context from the profile queue and lets it
// go, as the worker does, so the pool's reset is part of the figure. "contexts" is the number of
// contexts the pool ever made: 1 means none was allocated once warm.
// - BM_TxPutStartEnd: a start and an end;
// - BM_TxPutPage: one PHP page: start, 4 SQL statements the normaliser has cached, 2 HTTP calls, a
//   message, a method, the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "tessel/lang/pack/udp/step_packs.h"
#include "tessel/lang/pack/udp/tx_packs.h"

namespace {

using namespace noctild::trace;
namespace udp = tessel::udp;

class CountingTextSink final : public HashTextSink {
 public:
  void SendHashText(uint8_t, int32_t, std::string_view) override {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> count{0};
};

template <class Pack>
Pack Prefixed(int64_t txid, int64_t time, int32_t elapsed) {
  Pack m;
  m.Ver = 10110;
  m.Txid = txid;
  m.Time = time;
  m.Elapsed = elapsed;
  return m;
}

constexpr int64_t kTxid = 0x1234567890;
constexpr int64_t kTime = 1767776102000;

udp::UdpTxStartPack Start() {
  auto start = Prefixed<udp::UdpTxStartPack>(kTxid, kTime, 0);
  start.Host = "shop.example.com";
  start.Uri = "/wp-admin/admin-ajax.php";
  start.Ipaddr = "192.168.10.20";
  start.UAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
  start.WClientId = "4f3c2a1b";
  start.HttpMethod = "POST";
  start.Process();
  return start;
}

udp::UdpTxEndPack End() {
  auto end = Prefixed<udp::UdpTxEndPack>(kTxid, kTime + 42, 0);
  end.Host = "shop.example.com";
  end.Uri = "/wp-admin/admin-ajax.php";
  end.Cpu = 12;
  end.Mem = 1 << 20;
  end.Status = 200;
  end.PeakMem = 2 << 20;
  end.Process();
  return end;
}

// The messages of one transaction, applied in order in every iteration.
void RunTransactions(benchmark::State& state, const std::vector<const udp::UdpPack*>& messages) {
  noctild::config::testing::ScopedConfig cfg("");
  TraceServices services = DefaultTraceServices();
  CountingTextSink texts;
  services.texts = &texts;
  ContextPool pool;
  TraceContextManager manager(services, pool);
  auto queue = NewProfileQueue(512);
  manager.SetProfileQueue(queue.get());
  for (auto _ : state) {
    for (const udp::UdpPack* m : messages) manager.TxPut(m);
    std::optional<ContextPtr> ended = queue->GetNoWait();
    benchmark::DoNotOptimize(ended);
  }
  state.counters["contexts"] = static_cast<double>(pool.Idle() + pool.Live());
}

void BM_TxPutStartEnd(benchmark::State& state) {
  const udp::UdpTxStartPack start = Start();
  const udp::UdpTxEndPack end = End();
  RunTransactions(state, {&start, &end});
}
BENCHMARK(BM_TxPutStartEnd);

void BM_TxPutPage(benchmark::State& state) {
  const udp::UdpTxStartPack start = Start();
  std::vector<udp::UdpTxSqlPack> sqls(4);
  for (int i = 0; i < 4; ++i) {
    sqls[i] = Prefixed<udp::UdpTxSqlPack>(kTxid, kTime + 2 + i, 3);
    sqls[i].Dbc = "mysql://db.internal:3306/wordpress";
    sqls[i].Sql = "SELECT option_value FROM wp_options WHERE option_name = 'opt" +
                  std::to_string(i) + "' LIMIT 1";
    sqls[i].Process();
  }
  std::vector<udp::UdpTxHttpcPack> calls(2);
  for (int i = 0; i < 2; ++i) {
    calls[i] = Prefixed<udp::UdpTxHttpcPack>(kTxid, kTime + 10 + i, 25);
    calls[i].Url = "http://api.internal:8080/v1/items/" + std::to_string(i) + "?lang=en";
    calls[i].StepId = 77 + i;
    calls[i].Process();
  }
  auto message = Prefixed<udp::UdpTxMessagePack>(kTxid, kTime + 20, 0);
  message.Hash = "cache";
  message.Desc = "miss: front page";
  auto method = Prefixed<udp::UdpTxMethodPack>(kTxid, kTime + 21, 4);
  method.Method = "WP_Query::get_posts";
  const udp::UdpTxEndPack end = End();
  RunTransactions(state, {&start, &sqls[0], &sqls[1], &sqls[2], &sqls[3], &calls[0], &calls[1],
                          &message, &method, &end});
}
BENCHMARK(BM_TxPutPage);

}  // namespace
