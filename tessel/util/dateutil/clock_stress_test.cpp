// Readers of the clock race the server-offset writer and the cached clock's start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tessel/util/dateutil/clock.h"

namespace tessel::dateutil {
namespace {

TEST(ClockStressTest, ReadersWhileOffsetAndModeChange) {
  constexpr int kReaders = 6;
  constexpr int64_t kMaxOffset = 5000;
  constexpr int64_t kSlackMs = 2000;  // sanitised threads may sleep long between two reads
  internal::InitSyncTimeMode("on");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  std::atomic<int64_t> reads{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t reference = internal::SystemClockMillis();
        const int64_t local = SystemNow();
        const int64_t server = Now();
        if (std::llabs(local - reference) > kSlackMs) bad.fetch_add(1);
        if (std::llabs(server - local) > kMaxOffset + kSlackMs) bad.fetch_add(1);
        ++n;
      }
      reads.fetch_add(n);
    });
  }
  threads.emplace_back([&] {
    int64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int64_t offset = (i++ * 977) % (2 * kMaxOffset) - kMaxOffset;
      SetServerTime(SystemNow() + offset, 1.0);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    // The cached clock is started and stopped under the readers' feet.
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      internal::InitSyncTimeMode(i % 2 == 0 ? "default" : "on");
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop.store(true);
  for (auto& t : threads) t.join();

  internal::InitSyncTimeMode(nullptr);
  internal::delta.store(0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace tessel::dateutil
