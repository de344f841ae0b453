// The process readings and the census: one snapshot of a fixture tree of 1000 processes in tmpfs
// and of the live /proc (both routes), one rate comparison of two 1000-process snapshots, and the
// census walk of 10 000 live transactions (the time tracing's lock is held).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"
#include "noctild/agent/counter/task_active_tran_count.h"
#include "noctild/agent/trace/trace_context_manager.h"
#include "noctild/osinfo/process_list.h"
#include "platform/proc/proc_testing.h"
#include "tessel/lang/pack/udp/tx_packs.h"

namespace {

using noctild::osinfo::ProcessLister;
using platform::proc::testing::ProcTree;

// A fixture tree of n processes under /dev/shm (tmpfs), made once.
const ProcTree& Tree(int n) {
  static ProcTree* tree = [n] {
    ::setenv("TMPDIR", "/dev/shm", 1);
    auto* t = new ProcTree();
    for (int i = 0; i < n; ++i) {
      t->Add({.pid = 1000 + i,
              .comm = i % 10 == 0 ? "php-fpm8.2" : "worker",
              .utime = 100u * i,
              .rss_pages = 300,
              .cmdline = "php-fpm: pool www"});
    }
    return t;
  }();
  return *tree;
}

ProcessLister::Clock NoWait() {
  ProcessLister::Clock c = ProcessLister::SystemClock();
  c.sleep = [](int64_t) {};
  return c;
}

void BM_SnapshotFixture1000(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg;
  platform::proc::ProcessReader reader(Tree(1000).root(), 100);
  ProcessLister lister(reader, 4, NoWait());
  const bool fallback = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(lister.TakeSnapshot(fallback));
}
BENCHMARK(BM_SnapshotFixture1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotLiveProc(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg;
  ProcessLister lister(platform::proc::SystemProcessReader(), 4, NoWait());
  const bool fallback = state.range(0) != 0;
  size_t n = 0;
  for (auto _ : state) n = lister.TakeSnapshot(fallback)->processes.size();
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_SnapshotLiveProc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A whole GetProcessPerfList: a snapshot and the rates against the kept one.
void BM_PerfListFixture1000(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg;
  platform::proc::ProcessReader reader(Tree(1000).root(), 100);
  ProcessLister lister(reader, 4, NoWait());
  lister.GetProcessPerfListByNativeApi();
  for (auto _ : state) benchmark::DoNotOptimize(lister.GetProcessPerfListByNativeApi());
}
BENCHMARK(BM_PerfListFixture1000)->Unit(benchmark::kMillisecond);

// The census of 10 000 live transactions, every one with a user id and none lost.
void BM_Census10000(benchmark::State& state) {
  noctild::config::testing::ScopedConfig cfg("noctil.tx_max_count=20000\n");
  noctild::trace::TraceServices services = noctild::trace::DefaultTraceServices();
  noctild::trace::ContextPool pool;
  noctild::trace::TraceContextManager manager(services, pool);
  const int64_t now = 1767776100000;
  for (int i = 0; i < 10000; ++i) {
    tessel::udp::UdpTxStartPack start;
    start.Ver = 10110;
    start.Txid = 1000000 + i;
    start.Time = now - 1000;
    start.WClientId = "u" + std::to_string(i);
    start.Process();
    manager.TxPut(&start);
  }
  auto task_services = noctild::counter::NewProcessTaskServices(manager);
  noctild::counter::testing::FakeCounterClock clock(now);
  noctild::counter::TaskActiveTranCount census(*task_services, clock);
  int32_t count = 0;
  for (auto _ : state) {
    auto pack = tessel::pack::NewCounterPack1();
    census.process(*pack);
    count = pack->ActSvcCount;
  }
  state.counters["live"] = count;
  manager.Clear();
}
BENCHMARK(BM_Census10000)->Unit(benchmark::kMicrosecond);

}  // namespace
