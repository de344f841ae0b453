#include "noctild/osinfo/process_list.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/osinfo/osinfo_testing.h"
#include "platform/proc/proc_testing.h"

namespace noctild::osinfo {
namespace {

using platform::proc::testing::FakeProcess;
using platform::proc::testing::ProcTree;

ProcessInfo Proc(int32_t pid, uint64_t cpu, std::string cmd1 = "php", int64_t create = 100,
                 uint64_t read = 0) {
  ProcessInfo p;
  p.Pid = pid;
  p.Cpu = cpu;
  p.Cmd1 = std::move(cmd1);
  p.CreateTime = create;
  p.ReadBytes = read;
  return p;
}

std::map<int32_t, ProcessPerfInfo> ByPid(const std::vector<ProcessPerfInfo>& list) {
  std::map<int32_t, ProcessPerfInfo> m;
  for (const ProcessPerfInfo& p : list) m[p.Pid] = p;
  return m;
}

TEST(ProcessRatesTest, OnlyTheSameProcessEntersARateAndCountersNeverWrap) {
  Snapshot p{.mono_ms = 10000, .processes = {}};
  Snapshot c{.mono_ms = 15000, .processes = {}};
  // 2e7 units of 100 ns (2 s) over 5 s on 4 processors: 10 %.
  p.processes[1] = Proc(1, 1000, "php", 100, 1000);
  c.processes[1] = Proc(1, 1000 + 20000000, "php", 100, 6000);
  // The pid came back for a process of the same name with a lower counter: 0 %, not 10^12 %.
  p.processes[2] = Proc(2, 90000000);
  c.processes[2] = Proc(2, 10);
  // Same pid and name, another start time: another process, not listed.
  p.processes[3] = Proc(3, 10, "php", 100);
  c.processes[3] = Proc(3, 20000000, "php", 104);
  // Same pid, another image: not listed.
  p.processes[4] = Proc(4, 10, "php");
  c.processes[4] = Proc(4, 20, "bash");
  // New in c, gone from p: not listed.
  c.processes[5] = Proc(5, 10);
  p.processes[6] = Proc(6, 10);

  const auto m = ByPid(Rates(p, c, 4, true));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_FLOAT_EQ(m.at(1).Cpu, 10.0f);
  EXPECT_FLOAT_EQ(m.at(1).ReadBps, 1000.0f);
  EXPECT_FLOAT_EQ(m.at(2).Cpu, 0.0f);
  EXPECT_EQ(m.at(1).Cmd1, "php");
}

TEST(ProcessRatesTest, NoPositiveIntervalGivesNoRate) {
  Snapshot p{.mono_ms = 5000, .processes = {{1, Proc(1, 0)}}};
  for (int64_t at : {int64_t{5000}, int64_t{4000}}) {
    Snapshot c{.mono_ms = at, .processes = {{1, Proc(1, 20000000)}}};
    EXPECT_TRUE(Rates(p, c, 4, true).empty()) << at;
  }
  // Milliseconds, not whole seconds: 400 ms of a 800 ms window on one processor is 50 %.
  Snapshot c{.mono_ms = 5800, .processes = {{1, Proc(1, 4000000)}}};
  const auto list = Rates(p, c, 1, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FLOAT_EQ(list[0].Cpu, 50.0f);
}

// A lister over a fixture tree with a clock that moves by hand.
struct ListerFixture {
  config::testing::ScopedConfig cfg;
  ProcTree tree;
  platform::proc::ProcessReader reader{tree.root(), 100};
  testing::ManualClock clock;
  std::unique_ptr<ProcessLister> lister = std::make_unique<ProcessLister>(reader, 2, clock.Clock());
};

TEST(ProcessListerTest, TheFirstCallWaitsASecondThenRatesFollowTheKeptSnapshot) {
  ListerFixture f;
  f.tree.Add({.pid = 10, .comm = "php-cgi", .utime = 0});
  f.tree.Add({.pid = 11, .comm = "kworker/0:1", .cmdline = ""});
  // During the second: 50 ticks = 0.5 s of processor time over 1 s on 2 processors = 25 %.
  f.clock.on_sleep = [&] { f.tree.Add({.pid = 10, .comm = "php-cgi", .utime = 50}); };
  auto first = ByPid(f.lister->GetProcessPerfListByNativeApi());
  EXPECT_EQ(f.clock.sleeps, 1);
  ASSERT_EQ(first.count(10), 1u);
  EXPECT_FLOAT_EQ(first.at(10).Cpu, 25.0f);
  EXPECT_EQ(first.count(11), 1u);  // the native route lists kernel threads

  // The kept snapshot is the first of the two: 5 s later 200 more ticks -> 2.5 s / 6 s / 2.
  f.clock.on_sleep = nullptr;
  f.clock.mono += 5000;
  f.tree.Add({.pid = 10, .comm = "php-cgi", .utime = 250});
  auto second = ByPid(f.lister->GetProcessPerfListByNativeApi());
  EXPECT_EQ(f.clock.sleeps, 1);
  EXPECT_NEAR(second.at(10).Cpu, 250.0 / 100 / 6 / 2 * 100, 1e-4);

  // A call in the same millisecond has no window: it takes the double snapshot again.
  f.lister->GetProcessPerfListByNativeApi();
  EXPECT_EQ(f.clock.sleeps, 2);
}

TEST(ProcessListerTest, TheFallbackRouteSkipsKernelThreadsAndKeepsItsOwnSnapshot) {
  ListerFixture f;
  f.tree.Add({.pid = 10, .comm = "php-fpm8.2", .cmdline = "php-fpm: pool www"});
  f.tree.Add({.pid = 11, .comm = "kworker/0:1", .cmdline = ""});
  auto list = ByPid(f.lister->GetProcessPerfListFallBack());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(10).Cmd2, "php-fpm: pool www");
  EXPECT_EQ(list.at(10).Cmd1, "php-fpm8.2");
  // The native route has no snapshot yet: it waits its own second.
  f.lister->GetProcessPerfListByNativeApi();
  EXPECT_EQ(f.clock.sleeps, 2);

  f.cfg.Set("noctil.processfallback", "true");
  f.clock.mono += 5000;
  EXPECT_EQ(f.lister->GetProcessPerfList().size(), 1u);
  EXPECT_EQ(f.clock.sleeps, 2);
}

TEST(ProcessListerTest, TheLiveListHoldsThisProcess) {
  ProcessLister& lister = GetProcessLister();
  const auto list = lister.GetProcessPerfListByNativeApi();
  const auto self = std::find_if(list.begin(), list.end(),
                                 [](const ProcessPerfInfo& p) { return p.Pid == ::getpid(); });
  ASSERT_NE(self, list.end());
  EXPECT_GT(self->MemoryBytes, 0);
  EXPECT_GT(self->MemoryPercent, 0.0f);
  EXPECT_FALSE(getProcessOwner(::getpid()).empty());
  std::string error;
  EXPECT_EQ(getProcessOwner(999999999, &error), "");
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace noctild::osinfo
