#include "noctild/agent/counter/task_proc.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"
#include "noctild/osinfo/osinfo_testing.h"
#include "platform/proc/proc_testing.h"

namespace noctild::counter {
namespace {

using config::testing::ScopedConfig;
using platform::proc::testing::ProcTree;
using tessel::pack::CounterPack1;
using testing::FakeTaskServices;

constexpr int32_t kSelf = 500;

// TaskProc over a fixture tree with 2 processors; the agent is pid 500. The monotonic clock
// moves by hand (and by the lister's one-second wait, during which on_sleep may change the tree).
struct ProcFixture {
  explicit ProcFixture(std::string_view conf)
      : cfg("noctil._log_interval=0\nnoctil._counter_log_enabled=true\n" + std::string(conf)) {
    Self(0);
  }
  void Self(uint64_t utime) {
    tree.Add({.pid = kSelf, .comm = "noctild", .utime = utime, .rss_pages = 8});
  }
  std::unique_ptr<CounterPack1> Period() {
    auto pack = tessel::pack::NewCounterPack1();
    task->process(*pack);
    return pack;
  }

  ScopedConfig cfg;
  ProcTree tree;
  platform::proc::ProcessReader reader{tree.root(), 100};
  osinfo::testing::ManualClock clock;
  FakeTaskServices services;
  osinfo::ProcessLister lister{reader, 2, clock.Clock()};
  sys::ProcessProbe probe{lister, reader, kSelf, [this] { return clock.UnixSeconds(); }};
  std::unique_ptr<TaskProc> task = std::make_unique<TaskProc>(
      probe, services, [this] { return clock.mono; }, 2);
};

TEST(TaskProcTest, TheListRouteReportsShareMemoryAndProcessorTimePerSecond) {
  ProcFixture f("noctil.app_process_name=yes\n");
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  f.tree.Add({.pid = 10, .comm = "yes", .utime = 0, .rss_pages = 100});
  f.clock.on_sleep = [&] {
    f.tree.Add({.pid = 10, .comm = "yes", .utime = 100, .rss_pages = 100});
  };
  auto p1 = f.Period();
  // The first call compares two snapshots a second apart: 1 s of 2 processors' second is 50 %.
  EXPECT_FLOAT_EQ(p1->CpuProc, 50.0f);
  EXPECT_EQ(p1->HeapUse, 100 * page);
  EXPECT_EQ(p1->Cputime, 0);  // no earlier processor times yet

  // 5 s later the process used 4 s more: 4000 ms per 5 s (the interval starts after the first
  // reading's one-second wait, when its processor times were read).
  f.clock.on_sleep = nullptr;
  f.clock.mono += 5000;
  f.tree.Add({.pid = 10, .comm = "yes", .utime = 500, .rss_pages = 100});
  auto p2 = f.Period();
  EXPECT_EQ(p2->Cputime, 800);
  EXPECT_EQ(f.clock.sleeps, 1);

  // The pid came back for a new process with a lower counter: nothing negative, nothing huge.
  f.clock.mono += 5000;
  f.tree.Add({.pid = 10, .comm = "yes", .utime = 10, .start_ticks = 900, .rss_pages = 100});
  auto p3 = f.Period();
  EXPECT_EQ(p3->Cputime, 0);
  EXPECT_GE(p3->CpuProc, 0.0f);
  EXPECT_LT(p3->CpuProc, 100.0f);
  EXPECT_TRUE(f.cfg.log().Has("NC351-02"));
}

TEST(TaskProcTest, TheAgentsOwnReadingsReachTheSelfMeterAlsoWithoutAName) {
  ProcFixture f("");
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  f.clock.on_sleep = [&] { f.Self(20); };  // 0.2 s over 1 s on 2 processors: 10 %
  auto p = f.Period();
  EXPECT_FLOAT_EQ(p->CpuProc, 0.0f);
  EXPECT_EQ(p->HeapUse, 0);
  ASSERT_EQ(f.services.self_cpu.size(), 1u);
  EXPECT_NEAR(f.services.self_cpu[0], 10.0f, 1e-4);
  ASSERT_EQ(f.services.self_mem.size(), 1u);
  EXPECT_EQ(f.services.self_mem[0], 8 * page / 1024);

  f.cfg.Set("noctil.meter_self_enabled", "false");
  f.clock.mono += 5000;
  f.Period();
  EXPECT_EQ(f.services.self_cpu.size(), 1u);

  f.cfg.Set("noctil._counter_enabled_proc", "false");
  f.Period();
  EXPECT_TRUE(f.cfg.log().Has("NC351-01"));
}

TEST(TaskProcTest, ThePsutilRouteRebuildsItsCacheFirstThenRatesOverMilliseconds) {
  ProcFixture f("noctil.app_process_name=yes\nnoctil.process_psutil_enabled=true\n");
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  f.tree.Add({.pid = 10, .comm = "yes", .utime = 0, .rss_pages = 3});
  // An empty cache: the period starts a rebuild and reports nothing.
  auto p1 = f.Period();
  f.task->WaitForRebuild();
  EXPECT_FLOAT_EQ(p1->CpuProc, 0.0f);
  EXPECT_TRUE(f.services.self_cpu.empty());
  EXPECT_GT(f.task->cache().SizeAll(), 0u);

  // The first reading is the baseline: memory, no rate.
  auto p2 = f.Period();
  EXPECT_EQ(p2->HeapUse, 3 * page);
  EXPECT_EQ(p2->Cputime, 0);

  // 2.5 s later: 1 s of processor time (100 ticks) and 0.25 s of the agent's.
  f.clock.mono += 2500;
  f.tree.Add({.pid = 10, .comm = "yes", .utime = 100, .rss_pages = 3});
  f.Self(25);
  auto p3 = f.Period();
  EXPECT_EQ(p3->Cputime, 400);                          // 1000 ms per 2.5 s
  EXPECT_FLOAT_EQ(p3->CpuProc, 20.0f);                  // 1000 / (2 × 2500) × 100
  EXPECT_NEAR(f.services.self_cpu.back(), 5.0f, 1e-4);  // 250 / (2 × 2500) × 100
  const size_t fed = f.services.self_cpu.size();

  // A reading in the same millisecond has no interval: no rate, nothing non-finite.
  auto p4 = f.Period();
  EXPECT_EQ(p4->Cputime, 0);
  EXPECT_FLOAT_EQ(p4->CpuProc, 0.0f);
  EXPECT_EQ(f.services.self_cpu.size(), fed);

  // A changed process_cache_reset rebuilds and skips the period.
  f.cfg.Set("noctil.process_cache_reset", "1");
  f.clock.mono += 5000;
  auto p5 = f.Period();
  f.task->WaitForRebuild();
  EXPECT_EQ(p5->HeapUse, 0);
  EXPECT_TRUE(f.cfg.log().Has("NC351-05"));
}

}  // namespace
}  // namespace noctild::counter
