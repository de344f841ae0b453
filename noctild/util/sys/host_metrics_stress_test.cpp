// The counter loop, the tag loop and the boot read the host at once: the readers share only the
// rate cache.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "noctild/util/sys/host_metrics.h"

namespace noctild::sys {
namespace {

TEST(HostMetricsStressTest, ThreeReadersAtOnce) {
  platform::host::HostFiles files;
  RateCache cache;
  std::atomic<int64_t> clock{0};
  HostMetrics metrics(
      files, cache, [&] { return clock.fetch_add(1) + 1; }, [] { return true; });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!metrics.GetCPUTimes().ok() || !metrics.GetSysMemInfo().ok()) failures.fetch_add(1);
        const Reading<std::vector<DiskPerf>> disks = metrics.GetDisk();
        if (!disks.ok()) failures.fetch_add(1);
        for (const DiskPerf& d : disks.value) {
          if (d.IOPercent < 0 || d.IOPercent > 100 || d.ReadIops < 0) failures.fetch_add(1);
        }
        metrics.CollectQueryDouble("\\LogicalDisk(/)\\Disk Reads/sec");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace noctild::sys
