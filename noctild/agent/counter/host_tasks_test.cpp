// The census, host, identity and active-state tasks, each driven alone with fake services.
#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"
#include "noctild/agent/counter/task_active_stats.h"
#include "noctild/agent/counter/task_active_tran_count.h"
#include "noctild/agent/counter/task_agent_info.h"
#include "noctild/agent/counter/task_system_perf.h"

namespace noctild::counter {
namespace {

using config::testing::ScopedConfig;
using tessel::pack::CounterPack1;
using testing::FakeCounterClock;
using testing::FakeTaskServices;

// Runs one counter period of a task on a fresh pack and returns the pack, so nothing a previous
// period wrote can leak into the next check. The time goes into the pack header only. A task that
// reads a FakeCounterClock sees that clock instead, which the test must move by itself.
std::unique_ptr<CounterPack1> Period(Task& task, int64_t time = 1700000100000) {
  auto pack = tessel::pack::NewCounterPack1();
  pack->header.Time = time;
  task.process(*pack);
  return pack;
}

// The ages sit on both sides of each limit: 2999 falls in the first slot, 3000 and 7999 in the
// second, 8000 and 300000 in the third. 300001 is past the last limit, so it is in no slot and its
// transaction, 100 + 5 = 105, is ended as lost.
TEST(TaskActiveTranCountTest, AgesFallIntoSlotsAndLostOnesEndAfterTheWalk) {
  ScopedConfig cfg("noctil._log_interval=0\n");
  FakeCounterClock clock(1700000000000);
  FakeTaskServices s;
  const int64_t now = clock.SystemNow();
  const int64_t ages[] = {2999, 3000, 7999, 8000, 300000, 300001};
  for (size_t i = 0; i < std::size(ages); ++i) {
    // Odd entries carry a user id of 70 + i and even ones 0. Only the non-zero ids may be
    // reported, the lost transaction's 75 among them.
    s.live.push_back(
        {static_cast<int64_t>(100 + i), now - ages[i], i % 2 == 0 ? 0 : int64_t(70 + i)});
  }
  TaskActiveTranCount task(s, clock);
  auto p = Period(task);
  EXPECT_EQ(p->ActSvcSlice, (std::vector<int16_t>{1, 2, 2}));
  EXPECT_EQ(p->ActSvcCount, 6);  // the lost one is still counted
  EXPECT_EQ(s.removed, std::vector<int64_t>{105});
  EXPECT_FALSE(s.removed_while_walking);
  EXPECT_EQ(s.users, (std::vector<int64_t>{71, 73, 75}));

  // The switch is read in each period, not just at construction. Switched off, the task must not
  // even walk the table, so the walk count stays at the 1 of the first period.
  cfg.Set("noctil._counter_enabled_act", "false");
  auto off = Period(task);
  EXPECT_EQ(off->ActSvcCount, 0);
  EXPECT_EQ(s.walks, 1);
}

// No period is run here: the constructor alone makes the dump request or leaves it out, depending
// on the application type. The configuration therefore has to exist before the task is built.
TEST(TaskActiveTranCountTest, ActiveStackRequestsStartForOtherLanguagesOnly) {
  for (auto [type, dumps] : {std::pair{4, 0}, {8, 0}, {21, 0}, {23, 0}, {2, 1}, {3, 1}}) {
    ScopedConfig cfg("", static_cast<int16_t>(type));
    FakeCounterClock clock;
    FakeTaskServices s;
    TaskActiveTranCount task(s, clock);
    EXPECT_EQ(s.stack_dumps, dumps) << type;
  }
}

// A task whose readings fail logs the failure under its own code and returns: the loop's later
// tasks still run with the pack.
TEST(CounterTaskGuardTest, EachTaskCatchesItsOwnFailure) {
  // The application context task does nothing unless its switch is on, so without this setting it
  // would never reach the failing call.
  ScopedConfig cfg("noctil._log_interval=0\nnoctil.app_context_enabled=true\n");
  FakeCounterClock clock(1700000000000);
  FakeTaskServices s;
  // One flag makes the identity, processor, memory, container, application context and live
  // transaction calls throw. It is set before the tasks are built, so their constructors run under
  // it too.
  s.fail = true;
  TaskActiveTranCount active(s, clock);
  TaskAgentInfo info(s, clock);
  TaskAppCtxStat app_ctx(s);
  TaskHeapMem heap(s);
  TaskSystemPerf perf(s, clock, 4);
  TaskSystemPerfKube kube(s, clock, 4);
  struct Case {
    Task* task;
    const char* code;
    const char* text;
  };
  // The exception's text, "reading failed", follows the message with no space between them. The
  // expected strings keep that joined form.
  const Case cases[] = {
      {&active, "NC311", "[NC311] process Recoverreading failed"},
      {&info, "NC321", "[NC321] process Recoverreading failed"},
      {&app_ctx, "NC314-01", "[NC314-01] TaskAppCtxStat.process Errorreading failed"},
      {&heap, "NC331", "[NC331] process Recoverreading failed"},
      {&perf, "NC381", "[NC381] process Recoverreading failed"},
      {&kube, "NC382", "[NC382] process Recoverreading failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_NO_THROW(Period(*c.task));
    // All six tasks log into the same configuration's log, so lines are picked by code. Exactly
    // one is expected for each.
    const auto lines = cfg.log().WithCode(c.code);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.text)) << lines[0];
  }
}

SysCpuInfo Cpu(double user, double system, double idle) {
  SysCpuInfo t;
  t.User = user;
  t.System = system;
  t.Idle = idle;
  return t;
}

TEST(TaskSystemPerfTest, SharesComeFromTheSecondPeriodOn) {
  ScopedConfig cfg("noctil._log_interval=0\n");
  FakeCounterClock clock;
  FakeTaskServices s;
  TaskSystemPerf task(s, clock, 6);
  s.cpu = Cpu(100, 100, 100);
  // 5 of 16 GiB is 31.25 percent, which the pack carries as 31.
  s.mem = SysMemInfo{16ull << 30, 5ull << 30, 11ull << 30, 0, 0, 0, 0, 0};
  s.disk = 42.5;
  auto p1 = Period(task);
  EXPECT_FLOAT_EQ(p1->Cpu, 0.0f);   // a baseline only
  EXPECT_FLOAT_EQ(p1->Mem, 31.0f);  // integer percentage
  EXPECT_FLOAT_EQ(p1->Swap, 0.0f);  // no swap
  EXPECT_FLOAT_EQ(p1->Disk, 42.5f);
  EXPECT_EQ(s.disk_paths, std::vector<std::string>{"/"});
  EXPECT_EQ(p1->CpuCores, 6);
  EXPECT_EQ(p1->HostIp, 0x7f000001);

  // Δuser 50, Δsystem 20, Δidle 130; guest time (already inside user) is not added again.
  SysCpuInfo t = Cpu(150, 120, 230);
  t.Guest = 40;
  s.cpu = t;
  clock.Advance(5000);
  auto p2 = Period(task);
  // The three differences add up to 200, so busy time is 70 / 200 = 35 percent, system 20 / 200 =
  // 10 and user 50 / 200 = 25. Counting the 40 of guest time again would change all three shares.
  EXPECT_FLOAT_EQ(p2->Cpu, 35.0f);
  EXPECT_FLOAT_EQ(p2->CpuSys, 10.0f);
  EXPECT_FLOAT_EQ(p2->CpuUsr, 25.0f);
  EXPECT_FLOAT_EQ(p2->CpuWait, 0.0f);

  // No time passed, or no processor time: the baseline stays.
  auto p3 = Period(task);
  // The clock has not moved since the second period, so there is no elapsed time to measure over.
  EXPECT_FLOAT_EQ(p3->Cpu, 0.0f);
  EXPECT_TRUE(cfg.log().Has("NC381-03"));
  // Now time has passed but the processor figures are the same as before, which is the other case
  // without a share and has its own code.
  clock.Advance(5000);
  auto p4 = Period(task);
  EXPECT_FLOAT_EQ(p4->Cpu, 0.0f);
  EXPECT_TRUE(cfg.log().Has("NC381-04"));
  // Against the kept baseline of 150, 120 and 230, user and idle each grow by 10, so the share is
  // 10 / 20 = 50 percent. Had the two empty periods dropped the baseline, this one would report 0.
  s.cpu = Cpu(160, 120, 240);
  clock.Advance(5000);
  EXPECT_FLOAT_EQ(Period(task)->Cpu, 50.0f);
}

TEST(TaskSystemPerfTest, HostIpIsTheMeteringTextsHashWhenAskedFor) {
  ScopedConfig cfg("noctil.metering_use_linux_uuid_enabled=true\n");
  FakeCounterClock clock;
  FakeTaskServices s;
  // The address does not fit a positive int32_t: 3232235521 - 4294967296 gives the -1062731775
  // expected below.
  s.identity.ip = static_cast<int32_t>(0xC0A80001);  // 192.168.0.1
  TaskSystemPerf task(s, clock, 2);
  EXPECT_EQ(Period(task)->HostIp, -1062731775);  // no metering text: the address
  // Changing the identity between two periods of the same task shows that it is read again each
  // time.
  s.identity.meter_ip = "123456789";
  EXPECT_EQ(Period(task)->HostIp, -873187034);  // CRC-32 0xCBF43926
}

TEST(TaskSystemPerfTest, OtherApplicationsAskForTheHomesDiskAndType10HasNoCores) {
  ScopedConfig cfg("", 10);
  FakeCounterClock clock;
  FakeTaskServices s;
  TaskSystemPerf task(s, clock, 2);
  auto p = Period(task);
  EXPECT_EQ(p->CpuCores, 0);
  // Stops the test here if no path was recorded, since the next line indexes the vector.
  ASSERT_EQ(s.disk_paths.size(), 1u);
  EXPECT_EQ(s.disk_paths[0], cfg.home());
}

TEST(TaskHeapTest, HeapFiguresAndTheirKibForm) {
  // Version 2 keeps the figures as they are. Version 0 expects them divided by 1024: 8192 becomes
  // 8 and 4096 becomes 4.
  for (auto [version, tot, use] : {std::tuple{2, 8192LL, 4096LL}, {0, 8LL, 4LL}}) {
    ScopedConfig cfg("noctil.counter_version=" + std::to_string(version) + "\n");
    FakeTaskServices s;
    s.mem = SysMemInfo{8192, 1, 0, 0, 0, 0, 0, 0};
    TaskHeapMem heap(s);
    TaskPackVersion ver;
    auto pack = tessel::pack::NewCounterPack1();
    // The test sets the used figure itself, while the total comes from the memory reading. Both
    // must end up in the same unit.
    pack->HeapUse = 4096;
    heap.process(*pack);
    ver.process(*pack);
    EXPECT_EQ(pack->Version, version);
    EXPECT_EQ(pack->HeapTot, tot);
    EXPECT_EQ(pack->HeapUse, use);
    EXPECT_EQ(pack->HeapPerm, 0);
  }
}

TEST(TaskSystemPerfKubeTest, TheMasterAgentsMeteringHoldsUntilANewOne) {
  ScopedConfig cfg;
  FakeCounterClock clock(1700000000000);
  FakeTaskServices s;
  TaskSystemPerfKube task(s, clock, 4);
  // An age of 9999 ms is the oldest that still counts as fresh, one below the 10000 used further
  // down.
  s.container = ContainerState{7, "abc", 2.5f, clock.Now() - 9999};
  auto p1 = Period(task);
  EXPECT_FLOAT_EQ(p1->Metering, 2.5f);
  EXPECT_EQ(p1->CpuCores, 4);
  s.container.node_recv_time = clock.Now() - 10000;  // too old: the last value stays
  EXPECT_FLOAT_EQ(Period(task)->Metering, 2.5f);
}

TEST(TaskAgentInfoTest, BootPackAfterFiveMinutesThenEveryFullHour) {
  ScopedConfig cfg("noctil.mtrace_spec=svc=a\nnoctil.okind=kind-a\n");
  // A hash of 0 sends no text, as with the node here, so the kind needs a non-zero one for the
  // count of three below to hold.
  ASSERT_NE(cfg.config().OKIND, 0);
  FakeCounterClock clock(1700000123456 - 300000);
  FakeTaskServices s;
  // Without this the fake's BootInfo returns null. With it, each call returns a new copy.
  s.boot = std::make_unique<tessel::pack::ParamPack>();
  TaskAgentInfo task(s, clock);
  Period(task);
  EXPECT_TRUE(s.sent.empty());
  ASSERT_EQ(s.hash_texts.size(), 3u);  // name, kind and spec; no node (0)
  EXPECT_EQ(s.hash_texts[0].kind, 13);
  EXPECT_EQ(s.hash_texts[0].hash, 1234);
  EXPECT_EQ(s.hash_texts[1].kind, 57);
  EXPECT_EQ(s.hash_texts[1].text, "kind-a");
  EXPECT_EQ(s.hash_texts[2].kind, 53);
  EXPECT_EQ(s.hash_texts[2].text, "svc=a");

  clock.Advance(300000);  // now 1700000123456
  auto p = Period(task);
  ASSERT_EQ(s.sent.size(), 1u);
  auto* boot = dynamic_cast<tessel::pack::ParamPack*>(s.sent[0].get());
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->Id, 2);
  // The boot pack is stamped from the clock, not from the counter pack, whose header says
  // 1700000100000.
  EXPECT_EQ(boot->header.Time, 1700000123456);
  // The next full hour after 1700000123456: 472223 * 3600000 = 1700002800000.
  EXPECT_EQ(task.nextTime(), 1700002800000);
  EXPECT_EQ(s.hash_texts.size(), 6u);  // five minutes passed: the names again
  EXPECT_EQ(p->ContainerKey, 0);
  EXPECT_TRUE(s.texts.empty());

  s.container.key = 99;
  s.container.id = "c0ffee";
  // One second is too short for another boot pack or another round of names, so only the container
  // text is new.
  clock.Advance(1000);
  auto q = Period(task);
  EXPECT_EQ(q->ContainerKey, 99);
  ASSERT_EQ(s.texts.size(), 1u);
  EXPECT_EQ(s.texts[0].kind, 60);
  EXPECT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.hash_texts.size(), 6u);
}

TEST(TaskAppCtxStatTest, RunsTheCollectorWithThePackTimeWhenEnabled) {
  ScopedConfig cfg;
  FakeTaskServices s;
  TaskAppCtxStat task(s);
  // This task is given no clock, so the time it passes on can only be the 5000 of the pack.
  Period(task, 5000);
  EXPECT_TRUE(s.app_ctx_times.empty());
  cfg.Set("noctil.app_context_enabled", "true");
  Period(task, 5000);
  EXPECT_EQ(s.app_ctx_times, std::vector<int64_t>{5000});
}

TEST(TaskActiveStatsTest, APeriodReportsTheAnswersToTheQueryFourSecondsAfterTheLast) {
  ScopedConfig cfg;
  FakeCounterClock clock(1700000000000);
  FakeTaskServices s;
  // Start is not called, so no threads run. The test calls QueryIfDue and Receive itself, which
  // makes the order of events exact.
  TaskActiveStatsForPython task(s, clock);
  task.QueryIfDue();
  EXPECT_EQ(s.queries, 0);  // nothing pending before the first period
  task.Receive({1, 2, 3, 4, 5});
  auto p1 = Period(task);
  EXPECT_EQ(p1->ActiveStat, (std::vector<int16_t>{1, 2, 3, 4, 5}));
  // One millisecond short of the four seconds since the period, so no query may go out yet.
  clock.Advance(3999);
  task.QueryIfDue();
  EXPECT_EQ(s.queries, 0);
  clock.Advance(1);
  task.QueryIfDue();
  EXPECT_EQ(s.queries, 1);
  task.Receive({1, 1, 1, 1});  // four values: dropped
  task.Receive({1, 0, 0, 0, 2});
  task.Receive({1, 0, 0, 0, 2});
  // The two valid answers are added slot by slot, 1 + 1 and 2 + 2. The values the first period
  // took are gone from the sums.
  EXPECT_EQ(Period(task)->ActiveStat, (std::vector<int16_t>{2, 0, 0, 0, 4}));

  // With the switch off the pack still carries five values, all 0, rather than an empty list.
  cfg.Set("noctil._counter_enabled_act_stat", "false");
  EXPECT_EQ(Period(task)->ActiveStat, (std::vector<int16_t>{0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace noctild::counter
