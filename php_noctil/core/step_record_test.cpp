/*
 * Checks the step timers with fixed counter values where exact results matter, and with the real
 * clock where only bounds can be asserted. The last test watches the process CPU time grow under
 * load.
 */
#include "php_noctil/core/step_record.h"

#include <gtest/gtest.h>

#include "php_noctil/core/util.h"

namespace php_noctil::core {
namespace {

// In the second case the low words are 0xFFFFFFF0 and 0x10; their difference modulo 2^32 is 0x20,
// which is 32.
TEST(StepTimerTest, ElapsedIsModulo2To32) {
  struct Case {
    int64_t start;
    int64_t stop;
    uint32_t elapsed;
  };
  const Case cases[] = {
      {1000, 1250, 250},
      {0xFFFFFFF0LL, 0x100000010LL, 32},  // the low 32 bits wrap between start and stop
      {0xFFFFFFFFLL, 0x100000000LL, 1},
      {0x2FFFFFFF0LL, 0x300000000LL, 16},
      {500, 500, 0},
  };
  const RequestEpoch epoch{1'700'000'000'000, 0};
  for (const Case& c : cases) {
    StepTimer timer{};
    step_timer_start_at(timer, epoch, c.start);
    step_timer_stop_at(timer, c.stop);
    EXPECT_EQ(timer.elapsed_ms, c.elapsed) << c.start << " -> " << c.stop;
  }
}

// The fields are given a nonzero 9 first, so that a start which failed to clear them would show.
TEST(StepTimerTest, StartIsRebasedOnRequestEpochAndClearsEverything) {
  StepTimer timer{};
  timer.elapsed_ms = 9;
  timer.start_memory = 9;
  timer.memory_delta = 9;
  timer.cpu_delta_ms = 9;
  const RequestEpoch epoch{1'700'000'000'000, 50'000};
  step_timer_start_at(timer, epoch, 50'123);
  // 1'700'000'000'000 + (50'123 - 50'000).
  EXPECT_EQ(timer.start_ms, 1'700'000'000'123);
  EXPECT_EQ(timer.start_counter_ms, 50'123);
  EXPECT_EQ(timer.elapsed_ms, 0u);
  EXPECT_EQ(timer.start_memory, 0);
  EXPECT_EQ(timer.start_peak_memory, 0);
  EXPECT_EQ(timer.start_cpu_ms, 0);
  EXPECT_EQ(timer.memory_delta, 0);
  EXPECT_EQ(timer.cpu_delta_ms, 0);
}

TEST(StepTimerTest, UsageKeepsStartReadingsAndDeltasMayBeNegative) {
  // Taken from the live clock because the start and stop below read it too.
  const RequestEpoch epoch{0, monotonic_ms()};
  StepTimer timer{};
  step_timer_start_usage(timer, epoch, ResourceReading{4096, 8192, 30});
  EXPECT_EQ(timer.start_memory, 4096);
  EXPECT_EQ(timer.start_peak_memory, 8192);
  EXPECT_EQ(timer.start_cpu_ms, 30);
  step_timer_stop_usage(timer, ResourceReading{1024, 9000, 45});
  // 1024 - 4096: usage fell during the step, and the delta keeps its sign.
  EXPECT_EQ(timer.memory_delta, -3072);
  EXPECT_EQ(timer.peak_memory_delta, 808);
  EXPECT_EQ(timer.cpu_delta_ms, 15);
  // The real time between start and stop varies, so only a generous upper bound is checked.
  EXPECT_LT(timer.elapsed_ms, 1000u);

  // A plain start leaves the resource fields at 0 even after a measured step.
  step_timer_start(timer, epoch);
  step_timer_stop(timer);
  EXPECT_EQ(timer.start_memory, 0);
  EXPECT_EQ(timer.start_peak_memory, 0);
  EXPECT_EQ(timer.start_cpu_ms, 0);
}

TEST(ProcessCpuTest, GrowsWithWork) {
  const int64_t before = process_cpu_ms();
  EXPECT_GE(before, 0);
  // Volatile makes the compiler keep the additions, which are there only to use CPU time.
  volatile uint64_t sink = 0;
  // Loops on CPU time and not on a fixed count, so the test does not depend on the machine's
  // speed.
  while (process_cpu_ms() - before < 20) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  EXPECT_GE(process_cpu_ms() - before, 20);
}

}  // namespace
}  // namespace php_noctil::core
