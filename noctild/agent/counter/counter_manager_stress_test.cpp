// The counter time-out: a task that outlives `counter_timeout` keeps its run thread, which writes
// only into its own pack, while the loop sends what the finished tasks filled and starts nothing
// more until the run has ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "noctild/agent/config/config_testing.h"
#include "noctild/agent/counter/counter_manager.h"
#include "noctild/agent/counter/counter_testing.h"

namespace noctild::counter {
namespace {

using tessel::pack::CounterPack1;
using testing::FakeCounterClock;
using testing::FakeCounterHost;
using testing::FunctionTask;

constexpr int64_t kBoundary = 1767776100000;

// Holds the first run of the slow task until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(CounterManagerStressTest, ALateTaskHoldsBackOnlyItsOwnRun) {
  config::testing::ScopedConfig cfg("noctil.counter_timeout=1000\nnoctil._log_interval=0\n");
  FakeCounterClock clock(kBoundary - 2300);
  FakeCounterHost host;
  Gate gate;
  std::atomic<int> first_runs{0}, slow_runs{0}, last_runs{0};
  TaskList tasks = {
      {"first", std::make_shared<FunctionTask>([&](CounterPack1& p) {
         ++first_runs;
         p.ServiceCount = 7;
       })},
      {"slow", std::make_shared<FunctionTask>([&](CounterPack1& p) {
         if (slow_runs++ == 0) {
           clock.FireTimeout();  // it takes longer than the time-out
           gate.Wait();
           p.Cpu = 99;  // late: into the run's own pack
         }
       })},
      {"last", std::make_shared<FunctionTask>([&](CounterPack1& p) {
         ++last_runs;
         p.Mem = 1;
       })},
  };
  CounterManager m(std::move(tasks), clock, host);

  // Turn 1: the time-out fires; what "first" filled goes out.
  ASSERT_TRUE(m.Turn());
  const int64_t turn = kBoundary + 100;
  EXPECT_EQ(clock.Now(), turn + 1000);
  auto packs = host.Counters();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0]->header.Time, kBoundary);
  EXPECT_EQ(packs[0]->Duration, 2);
  EXPECT_EQ(packs[0]->ApType, 4);
  EXPECT_EQ(packs[0]->ServiceCount, 7);
  EXPECT_EQ(packs[0]->Cpu, 0);
  EXPECT_EQ(packs[0]->Mem, 0);
  EXPECT_EQ(cfg.log().Count("NC300"), 1u);
  EXPECT_TRUE(cfg.log().Contains("[NC300] Counter timeout conf=1000, t=1767776100000"));
  EXPECT_TRUE(m.RunInFlight());

  // Turn 2: the run is still alive: no second run, the header only.
  ASSERT_TRUE(m.Turn());
  packs = host.Counters();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[1]->header.Time, kBoundary + 5000);
  EXPECT_EQ(packs[1]->ServiceCount, 0);
  EXPECT_EQ(packs[1]->ApType, 4);  // raw: no task ran
  EXPECT_EQ(first_runs.load(), 1);
  EXPECT_EQ(cfg.log().Count("NC300"), 2u);

  // The late task ends; its run runs no further task.
  gate.Open();
  for (int i = 0; i < 5000 && m.RunInFlight(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(m.RunInFlight());
  EXPECT_EQ(last_runs.load(), 0);
  EXPECT_EQ(packs[0]->Cpu, 0);

  // Turn 3: a new run, complete in time.
  ASSERT_TRUE(m.Turn());
  packs = host.Counters();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[2]->ServiceCount, 7);
  EXPECT_EQ(packs[2]->Mem, 1);
  EXPECT_EQ(first_runs.load(), 2);
  EXPECT_EQ(last_runs.load(), 1);
  EXPECT_EQ(cfg.log().Count("NC300"), 2u);
  EXPECT_EQ(host.Reloads(), 3);
}

}  // namespace
}  // namespace noctild::counter
