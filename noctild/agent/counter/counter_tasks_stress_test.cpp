// The process and census tasks with their other threads: tracing applying transactions during the
// census, cache rebuilds during readings, the active-state threads during periods.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "noctild/agent/counter/counter_testing.h"
#include "noctild/agent/counter/task_active_stats.h"
#include "noctild/agent/counter/task_active_tran_count.h"
#include "noctild/agent/trace/trace_testing.h"
#include "noctild/util/sys/process_info.h"

namespace noctild::counter {
namespace {

// Two intake threads start and end transactions while the census walks the table and ends the
// lost ones (every one is lost: the census clock runs ahead). No deadlock, every context returns.
TEST(CounterTasksStressTest, CensusDuringTracing) {
  trace::testing::TraceHarness h("noctil.tx_max_count=128\n", /*queue_capacity=*/64);
  std::unique_ptr<TaskServices> services = NewProcessTaskServices(*h.manager);
  testing::FakeCounterClock clock(h.clock.load() + 400000);
  TaskActiveTranCount census(*services, clock);
  std::atomic<bool> done{false}, drained{false};
  constexpr int kPerThread = 2000;

  auto intake = [&](int64_t base) {
    for (int i = 0; i < kPerThread; ++i) {
      h.Put(h.Start(base + i, "h", "/a", h.clock.load()));
      if (i % 2 == 0) h.Put(h.End(base + i, h.clock.load()));
    }
  };
  std::thread worker([&] {
    while (!drained.load() || h.queue->Size() > 0) (void)h.queue->GetTimeout(5);
  });
  std::thread counter([&] {
    while (!done.load()) {
      auto pack = tessel::pack::NewCounterPack1();
      census.process(*pack);
      EXPECT_LE(pack->ActSvcCount, 128);
    }
  });
  std::thread a(intake, 1000000);
  std::thread b(intake, 2000000);
  a.join();
  b.join();
  done.store(true);
  counter.join();  // its last lost ends reach the queue before the worker may stop
  drained.store(true);
  worker.join();
  h.manager->Clear();
  EXPECT_EQ(h.pool.Live(), 0);
}

// Rebuilds of one cache race readings through it and prunes of it on the live process table.
TEST(CounterTasksStressTest, CacheRebuildDuringReadings) {
  config::testing::ScopedConfig cfg;
  sys::ProcessProbe& probe = sys::SystemProcessProbe();
  sys::ProcessCache cache;
  std::atomic<bool> done{false};
  std::thread rebuild([&] {
    for (int i = 0; i < 20; ++i) probe.InitFromPsutil(cache, "noctild_test");
    done.store(true);
  });
  std::thread prune([&] {
    while (!done.load()) {
      cache.RefreshAllPids({static_cast<int32_t>(::getpid())});
      (void)cache.Size();
      (void)cache.IsMatched(::getpid());
    }
  });
  int readings = 0;
  while (!done.load() || readings < 5) {
    const sys::ProcessReadings r = probe.GetProcessInfoPsutil("noctild_test", cache);
    EXPECT_GT(r.Get("self_heap_proc"), 0);
    ++readings;
  }
  rebuild.join();
  prune.join();
}

// Answers arrive on the receiver thread while periods take the sums and the querier looks for a
// due query; every answer counts once.
TEST(CounterTasksStressTest, ActiveStatsThreadsDuringPeriods) {
  config::testing::ScopedConfig cfg;
  testing::FakeTaskServices services;
  TaskActiveStatsForPython task(services, SystemCounterClock());
  task.Start();
  constexpr int kAnswers = 300;
  std::thread answers([&] {
    for (int i = 0; i < kAnswers; ++i) services.Answer({1, 0, 2, 0, 1});
  });
  for (int i = 0; i < 50; ++i) {
    auto pack = tessel::pack::NewCounterPack1();
    task.process(*pack);
  }
  answers.join();
  for (int i = 0; i < 1000 && !services.Locked([&] { return services.answers.empty(); }); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  task.Stop();
  auto pack = tessel::pack::NewCounterPack1();
  task.process(*pack);
  EXPECT_EQ(pack->ActiveStat, (std::vector<int16_t>{kAnswers, 0, 2 * kAnswers, 0, kAnswers}));
}

}  // namespace
}  // namespace noctild::counter
