/*
 * Drives the counter loop against a fake clock and host and checks which packs go out, with what
 * times, durations and fields. Most tests call Turn on their own thread, so sleeps and slot times
 * can be worked out to the millisecond; two start the real loop thread to check how it ends. The
 * scoped configuration is set up before the manager, whose constructor reads the period and takes
 * the start time that the first interval is measured from.
 */
#include "noctild/agent/counter/counter_manager.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_testing.h"

namespace noctild::counter {
namespace {

using config::testing::ScopedConfig;
using tessel::pack::CounterPack1;
using testing::FakeCounterClock;
using testing::FakeCounterHost;
using testing::FunctionTask;

// A slot boundary of every period used here (a multiple of 60 s).
constexpr int64_t kBoundary = 1767776100000;

// One task that counts its runs and marks the pack.
struct Recorder {
  // The task holds `this`, so the Recorder must outlive the manager that gets the list. In
  // time-out mode the count goes up on the run thread; the manager joins a finished run within the
  // turn, so reading `runs` afterwards needs no lock.
  TaskList List() {
    return {TaskEntry{"Recorder", std::make_shared<FunctionTask>([this](CounterPack1& p) {
                        ++runs;
                        // Any non-zero value would do: 0 in a sent pack then shows that the task
                        // did not run.
                        p.ServiceCount = 42;
                      })}};
  }
  int runs = 0;
};

// The wake that crosses `boundary` ends `lateness` ms after it.
void WakeAfterBoundary(FakeCounterClock& clock, int64_t boundary, int64_t lateness) {
  // Changes only the one sleep that crosses the boundary. From 400 ms before it with lateness 101,
  // the first 200-ms poll ends at -200, the second would end at 0 and ends at +101 instead, so the
  // turn sees 501 ms.
  clock.OnSleep([boundary, lateness](int64_t before, int64_t ms) {
    const int64_t after = before + ms;
    return before < boundary && after >= boundary ? boundary + lateness : after;
  });
}

TEST(CounterManagerTest, FirstTurnAtTheBoundary) {
  struct Case {
    const char* name;
    int64_t start_before;  // ms before the boundary
    int64_t lateness;      // of the turn after the boundary; -1: as the 200-ms polls fall
    int64_t offset;        // server time minus local time
    int64_t collect_ms;
    int32_t duration;  // 0: nothing sent
  };
  // The pairs around the half second pin the rounding: (500 + 499) / 1000 = 0 and nothing is sent,
  // (501 + 499) / 1000 = 1. The polled cases sleep 2000 ms and then two steps of 200, which ends
  // 100 ms past the boundary, 2400 in all.
  const Case cases[] = {
      {"2.3 s before, woken at the boundary", 2300, 0, 0, 2300, 2},
      {"2.3 s before, polled", 2300, -1, 0, 2400, 2},
      {"server an hour and 1234 ms ahead", 2300, -1, 3601234, 2400, 2},
      {"500 ms", 400, 100, 0, 500, 0},
      {"501 ms", 400, 101, 0, 501, 1},
      {"2500 ms", 2400, 100, 0, 2500, 2},
      {"2501 ms", 2400, 101, 0, 2501, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfig cfg;
    // Taking the offset off the local time makes server time start at the same distance from the
    // boundary in every case, so the expected values do not depend on the offset.
    FakeCounterClock clock(kBoundary - c.start_before - c.offset, c.offset);
    if (c.lateness >= 0) WakeAfterBoundary(clock, kBoundary, c.lateness);
    FakeCounterHost host;
    Recorder rec;
    CounterManager m(rec.List(), clock, host);
    EXPECT_EQ(m.period(), 5000);

    ASSERT_TRUE(m.Turn());
    EXPECT_GE(clock.Now(), kBoundary);
    auto packs = host.Counters();
    if (c.duration == 0) {
      EXPECT_TRUE(packs.empty());
      EXPECT_EQ(rec.runs, 0);
      // A turn that drops its interval returns before the reload as well.
      EXPECT_EQ(host.Reloads(), 0);
    } else {
      ASSERT_EQ(packs.size(), 1u);
      EXPECT_EQ(packs[0]->header.Time, kBoundary);
      EXPECT_EQ(packs[0]->Duration, c.duration);
      EXPECT_EQ(packs[0]->CollectIntervalMs, c.collect_ms);
      EXPECT_EQ(packs[0]->header.Pcode, 5);
      EXPECT_EQ(packs[0]->header.Oid, 1234);
      EXPECT_EQ(packs[0]->ServiceCount, 42);
      EXPECT_EQ(host.Reloads(), 1);
    }

    // The next slot: `last` moved at the first turn whether or not it sent.
    const int64_t first_turn = clock.Now();
    // From 100 ms past the boundary this sleeps 3000 ms and then ten steps of 200, ending 5100 ms
    // past it: an interval of exactly 5000. The hook no longer matters, as its boundary is behind.
    ASSERT_TRUE(m.Turn());
    packs = host.Counters();
    ASSERT_FALSE(packs.empty());
    EXPECT_EQ(packs.back()->header.Time, kBoundary + 5000);
    EXPECT_EQ(packs.back()->CollectIntervalMs, clock.Now() - first_turn);
    EXPECT_EQ(packs.back()->Duration, 5);
  }
}

TEST(CounterManagerTest, NoPackUntilTheIdentityIsKnown) {
  ScopedConfig cfg;
  FakeCounterClock clock(kBoundary - 2300);
  const int64_t start = clock.Now();
  FakeCounterHost host;
  // Either id being 0 is enough to hold the pack back, so each is tried alone.
  host.SetIds(0, 1234);
  Recorder rec;
  CounterManager m(rec.List(), clock, host);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.Turn());
  EXPECT_TRUE(host.Counters().empty());
  EXPECT_EQ(rec.runs, 0);

  host.SetIds(5, 0);
  ASSERT_TRUE(m.Turn());
  EXPECT_TRUE(host.Counters().empty());

  host.SetIds(5, 1234);
  ASSERT_TRUE(m.Turn());
  const auto packs = host.Counters();
  ASSERT_EQ(packs.size(), 1u);
  // Four turns passed without a pack, yet each moved on by one slot. The fifth wakes 20100 ms past
  // the boundary, 22400 ms after the start, which makes a Duration of 22.
  EXPECT_EQ(packs[0]->header.Time, kBoundary + 4 * 5000);
  EXPECT_EQ(packs[0]->CollectIntervalMs, clock.Now() - start);  // the whole time since start
  EXPECT_EQ(packs[0]->Duration, (clock.Now() - start + 499) / 1000);
}

TEST(CounterManagerTest, Period) {
  struct Case {
    const char* conf;
    int64_t period;
  };
  const Case cases[] = {{"", 5000},
                        {"noctil._counter_interval=1000\n", 5000},
                        {"noctil._counter_interval=60000\n", 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    ScopedConfig cfg(c.conf);
    // Starts off a slot boundary on purpose: 12345 ms in, the first slot begins at kBoundary +
    // 15000 for a period of 5000 and at kBoundary + 60000 for one of 60000.
    const int64_t start = kBoundary + 12345;
    FakeCounterClock clock(start);
    FakeCounterHost host;
    Recorder rec;
    CounterManager m(rec.List(), clock, host);
    EXPECT_EQ(m.period(), c.period);
    ASSERT_TRUE(m.Turn());
    ASSERT_TRUE(m.Turn());
    const auto packs = host.Counters();
    ASSERT_EQ(packs.size(), 2u);
    const int64_t first = start - start % c.period + c.period;
    EXPECT_EQ(packs[0]->header.Time, first);
    EXPECT_EQ(packs[1]->header.Time, first + c.period);
    // Both turns overshoot their boundary by the same amount (145 ms in each of these cases), so
    // the interval between them is exactly one period.
    EXPECT_EQ(packs[1]->Duration, c.period / 1000);
    // No wait longer than three seconds, then 200-ms steps.
    for (int64_t ms : clock.Sleeps()) EXPECT_TRUE(ms == 200 || (ms >= 1000 && ms <= 3000)) << ms;
  }
}

TEST(CounterManagerTest, ApplicationTypeAndTheSwitch) {
  struct Case {
    int16_t app_type;
    const char* conf;
    int16_t ap_type;
    bool tasks_ran;
  };
  const Case cases[] = {
      {4, "", 4, true},
      {20, "", 6, true},
      {21, "", 6, true},
      {22, "", 6, true},
      {21, "vantrelux.counter_enabled=false\n", 21, false},
      {21, "vantrelux.enabled=false\n", 21, false},
  };
  // Type 21 shows both paths: 6 when the tasks run, since ExecuteTasks maps it, and the raw 21
  // when a switch keeps them from running.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.app_type) + " " + c.conf);
    ScopedConfig cfg(c.conf, c.app_type);
    cfg.config().OKIND = 11;
    cfg.config().ONODE = 12;
    FakeCounterClock clock(kBoundary - 2300);
    FakeCounterHost host;
    Recorder rec;
    CounterManager m(rec.List(), clock, host);
    ASSERT_TRUE(m.Turn());
    const auto packs = host.Counters();
    ASSERT_EQ(packs.size(), 1u);  // sent with the switch off too, header only
    EXPECT_EQ(packs[0]->ApType, c.ap_type);
    EXPECT_EQ(rec.runs, c.tasks_ran ? 1 : 0);
    EXPECT_EQ(packs[0]->ServiceCount, c.tasks_ran ? 42 : 0);
    EXPECT_EQ(packs[0]->header.Okind, 11);
    EXPECT_EQ(packs[0]->header.Onode, 12);
    EXPECT_EQ(packs[0]->Duration, 2);
    EXPECT_EQ(host.Reloads(), 1);
  }
}

TEST(CounterManagerTest, AFailureEscapingTheTasksStillSendsThePack) {
  ScopedConfig cfg("noctil._log_interval=0\n");
  FakeCounterClock clock(kBoundary - 2300);
  FakeCounterHost host;
  int later = 0;
  TaskList tasks = {
      {"first", std::make_shared<FunctionTask>([](CounterPack1& p) { p.Cpu = 12; })},
      {"failing", std::make_shared<FunctionTask>(
                      [](CounterPack1&) { throw std::runtime_error("task broke"); })},
      {"later", std::make_shared<FunctionTask>([&](CounterPack1&) { ++later; })},
  };
  CounterManager m(std::move(tasks), clock, host);
  ASSERT_TRUE(m.Turn());
  const auto packs = host.Counters();
  ASSERT_EQ(packs.size(), 1u);
  // What the task before the failing one wrote is kept, and the task after it is not reached.
  EXPECT_EQ(packs[0]->Cpu, 12);
  EXPECT_EQ(later, 0);
  EXPECT_TRUE(cfg.log().Contains("[NC300-01] ExecuteTasks t=1767776100000, Recover task broke"));
}

TEST(CounterManagerTest, TimeoutModeWithTasksInTime) {
  ScopedConfig cfg("noctil.counter_timeout=500\n");
  FakeCounterClock clock(kBoundary - 2300);
  FakeCounterHost host;
  Recorder rec;
  CounterManager m(rec.List(), clock, host);
  ASSERT_TRUE(m.Turn());
  ASSERT_TRUE(m.Turn());
  // The wait is 1000 although the text asks for 500: RunWithTimeout passes CounterTimeout on
  // unchanged, so the configuration has already raised it.
  EXPECT_EQ(clock.Waits(), (std::vector<int64_t>{1000, 1000}));
  const auto packs = host.Counters();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[1]->ServiceCount, 42);
  EXPECT_EQ(packs[1]->ApType, 4);
  EXPECT_EQ(rec.runs, 2);
}

TEST(CounterManagerTest, ShutdownClearsTheMeters) {
  // The configuration logs its home under the same code at start: no cool-down here.
  ScopedConfig cfg("noctil.shutdown=true\nnoctil._log_interval=0\n");
  FakeCounterClock clock;
  FakeCounterHost host;
  Recorder rec;
  CounterManager m(rec.List(), clock, host);
  m.Start();
  // The loop runs on its own thread here, so this polls in real time, for up to 5000 sleeps of 1
  // ms, instead of stepping the fake clock.
  for (int i = 0; i < 5000 && !m.ShutDown(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(m.ShutDown());
  m.Stop();
  EXPECT_TRUE(cfg.log().Contains("[NC211-03] Shutdown CounterManager and clear meter"));
  // Can be relied on once ShutDown() is true, because the flag is set after the meters are
  // cleared.
  EXPECT_EQ(host.Clears(), 1);
  EXPECT_TRUE(host.Counters().empty());
}

TEST(CounterManagerTest, StopEndsTheWait) {
  ScopedConfig cfg;
  FakeCounterHost host;
  Recorder rec;
  // The system clock makes the loop wait in real time, so Stop has to interrupt a sleep that could
  // otherwise last most of a 5000-ms slot.
  CounterManager m(rec.List(), SystemCounterClock(), host);
  m.Start();
  m.Stop();  // returns although the loop was waiting for its slot
  EXPECT_FALSE(m.ShutDown());
  EXPECT_EQ(host.Clears(), 0);
}

TEST(CounterManagerTest, TaskListByTypeAndContainerMode) {
  // These nine come first in this order for every application type and mode; the cases below list
  // only what follows them.
  const std::vector<std::string> head = {
      "TaskTransaction", "TaskActiveTranCount", "TaskRealtimeUser", "TaskHttpc",
      "TaskSql",         "TaskAgentInfo",       "TaskProc",         "TaskHeapMem",
      "TaskPackVersion"};
  struct Case {
    int32_t app_type;
    bool container;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {4, false, {"TaskSystemPerf", "TaskActiveStatShm", "TaskAppCtxStat"}},
      {4, true, {"TaskSystemPerfKube", "TaskActiveStatShm", "TaskAppCtxStat"}},
      {3,
       false,
       {"TaskSystemPerf", "TaskActiveStatsForPython", "TaskDbPoolForPython", "TaskAppCtxStat"}},
      {2, false, {"TaskSystemPerf", "TaskActiveStatsForPython", "TaskAppCtxStat"}},
      {8, true, {"TaskSystemPerfKube", "TaskActiveStatsForPython", "TaskAppCtxStat"}},
      {21, false, {"TaskSystemPerf", "TaskAppCtxStat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.app_type) + (c.container ? " container" : ""));
    std::vector<std::string> made;
    const TaskList list = BuildTaskList(c.app_type, c.container, [&](std::string_view name) {
      // Records the calls to the maker separately from the list, so the test also shows that each
      // name is asked for exactly once and in list order.
      made.emplace_back(name);
      return std::make_shared<FunctionTask>([](CounterPack1&) {});
    });
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    std::vector<std::string> names;
    for (const TaskEntry& e : list) names.emplace_back(e.name);
    EXPECT_EQ(names, want);
    EXPECT_EQ(made, want);
  }
}

}  // namespace
}  // namespace noctild::counter
