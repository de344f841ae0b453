// One transaction's start and end through TxPut, with the services of the process (the real
// service URL detector and parameter key, the meter stand-ins) and a text sink that only counts
// (the text dictionary announces a hash once per hour, so repeated texts cost it a lookup). Each
// iteration also takes the ended context from the profile queue and lets it go, as the worker
// does, so the pool's reset is part of the figure. "contexts" is the number of contexts the pool
// ever made: 1 means none was allocated once warm.
#include <benchmark/benchmark.h>

#include <atomic>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "tessel/lang/pack/udp/tx_packs.h"

namespace {

using namespace noctild::trace;

class CountingTextSink final : public HashTextSink {
 public:
  void SendHashText(uint8_t, int32_t, std::string_view) override {
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> count{0};
};

void BM_TxPutStartEnd(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg("");
  TraceServices services = DefaultTraceServices();
  CountingTextSink texts;
  services.texts = &texts;
  ContextPool pool;
  TraceContextManager manager(services, pool);
  auto queue = NewProfileQueue(512);
  manager.SetProfileQueue(queue.get());

  tessel::udp::UdpTxStartPack start;
  start.Ver = 10110;
  start.Txid = 0x1234567890;
  start.Time = 1767776102000;
  start.Host = "shop.example.com";
  start.Uri = "/wp-admin/admin-ajax.php";
  start.Ipaddr = "192.168.10.20";
  start.UAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
  start.WClientId = "4f3c2a1b";
  start.HttpMethod = "POST";
  start.Process();

  tessel::udp::UdpTxEndPack end;
  end.Ver = 10110;
  end.Txid = start.Txid;
  end.Time = start.Time + 42;
  end.Host = start.Host;
  end.Uri = start.Uri;
  end.Cpu = 12;
  end.Mem = 1 << 20;
  end.Status = 200;
  end.PeakMem = 2 << 20;
  end.Process();

  for (auto _ : state) {
    manager.TxPut(&start);
    manager.TxPut(&end);
    std::optional<ContextPtr> ended = queue->GetNoWait();
    benchmark::DoNotOptimize(ended);
  }
  state.counters["contexts"] = static_cast<double>(pool.Idle() + pool.Live());
}
BENCHMARK(BM_TxPutStartEnd);

}  // namespace
